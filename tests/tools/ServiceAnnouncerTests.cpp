// The fake server's multicast DNS answer: which datagrams it answers, and what it says.
#include "fakeserver/ServiceAnnouncer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

using fakeserver::answerServiceQuery;
using fakeserver::ServiceRecords;

namespace {

using Bytes = std::vector<std::uint8_t>;

// The service type, host name, IPv4 address, port and text the answer must contain. Port 7580
// appears in the SRV data as 0x1d 0x9c.
const ServiceRecords kRecords{"_qnusb._tcp", "fakehost", "10.77.0.2", 7580, "FAKE-A"};

// A query header with `flags` and one question of plain labels.
Bytes query(const std::string& name, std::uint16_t type = 12, std::uint16_t queryClass = 0x8001,
            std::uint16_t flags = 0)
{
    // A 12-byte header with a question count of 1 in bytes 4 and 5, and every other count 0.
    Bytes bytes{0, 0, std::uint8_t(flags >> 8), std::uint8_t(flags), 0, 1, 0, 0, 0, 0, 0, 0};
    // Each dot-separated part becomes a length byte followed by its characters, so "a.bc" gives 1
    // 'a' 2 'b' 'c'. An empty name adds nothing here.
    for (std::size_t begin = 0; begin < name.size();) {
        const std::size_t dot = std::min(name.find('.', begin), name.size());
        bytes.push_back(std::uint8_t(dot - begin));
        bytes.insert(bytes.end(), name.begin() + std::ptrdiff_t(begin), name.begin() + std::ptrdiff_t(dot));
        begin = dot + 1;
    }
    // The 0 ends the name. The type's high byte is always written as 0, so only types below 256
    // can be built.
    bytes.insert(bytes.end(), {0, 0, std::uint8_t(type), std::uint8_t(queryClass >> 8), std::uint8_t(queryClass)});
    return bytes;
}

bool contains(const Bytes& haystack, const Bytes& needle)
{
    return std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end()) != haystack.end();
}

TEST(FakeServerAnnouncement, AnswersAPtrOrAnyQuestionForItsTypeInAnyCase)
{
    // The second query uses mixed case, type 255 (ANY) and class 1 without the top bit that the
    // default 0x8001 sets.
    for (const Bytes& asked : {query("_qnusb._tcp.local"), query("_QNUSB._TCP.Local", 255, 1)}) {
        const Bytes answer = answerServiceQuery(asked, kRecords);
        ASSERT_GE(answer.size(), 12u);
        EXPECT_EQ(answer[2], 0x84); // a response
        EXPECT_EQ(answer[7], 4);    // PTR, SRV, TXT and A
        // The instance name is the host label placed directly under the service type.
        EXPECT_TRUE(contains(answer, {8, 'f', 'a', 'k', 'e', 'h', 'o', 's', 't', 6, '_', 'q', 'n', 'u', 's', 'b'}));
        EXPECT_TRUE(contains(answer, {0, 0, 0, 0, 0x1d, 0x9c})); // SRV priority, weight, port 7580
        EXPECT_TRUE(contains(answer, {6, 'F', 'A', 'K', 'E', '-', 'A'}));
        // The A record's data length of 4, followed by 10.77.0.2.
        EXPECT_TRUE(contains(answer, {0, 4, 10, 77, 0, 2}));
    }
}

// Its own answers come back through the group: answering them would never end.
TEST(FakeServerAnnouncement, AnswersNothingElse)
{
    // The empty name leaves only the terminating 0 at offset 12. Replacing it with 0xC0 turns it
    // into a compression pointer that is missing its second byte.
    Bytes compressed = query("");
    compressed[12] = 0xC0;
    Bytes cut = query("_qnusb._tcp.local");
    // Dropping the last two bytes removes the question's class.
    cut.resize(cut.size() - 2);
    const std::vector<std::pair<const char*, Bytes>> cases = {
        {"a response", query("_qnusb._tcp.local", 12, 1, 0x8400)},
        {"another type", query("_ssl_qnusb._tcp.local")},
        {"a longer name", query("x._qnusb._tcp.local")},
        {"an A question", query("_qnusb._tcp.local", 1)},
        {"another class", query("_qnusb._tcp.local", 12, 3)},
        {"a compressed name", compressed},
        {"a cut question", cut},
        {"a label past the end", Bytes{0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 40, 'a'}},
        {"a header alone", Bytes(12, 0)},
    };
    // Every one of these datagrams must get an empty answer.
    for (const auto& [name, datagram] : cases)
        EXPECT_TRUE(answerServiceQuery(datagram, kRecords).empty()) << name;
}

} // namespace
