/*
 * Backs a disk device's blocks with either an open file descriptor or a byte vector, chosen by the
 * factory that creates it. An fd_ of -1 selects the vector. Both factories insist on a non-zero
 * size that is a multiple of 512 bytes, and openFile closes its descriptor on every failure path
 * before throwing. read and write turn a block number into a byte offset, then copy in memory or
 * loop pread or pwrite until every byte has moved.
 */
#include "fakeserver/DiskImage.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

namespace fakeserver {

namespace {

void checkSize(std::uint64_t bytes)
{
    // For example, 1000 bytes throws, while 1024 bytes makes two blocks.
    if (bytes == 0 || bytes % DiskImage::kBlockSize != 0)
        throw std::invalid_argument("a disk's size must be a non-zero multiple of 512 bytes");
}

// pread and pwrite may move fewer bytes than asked; they go on from where they stopped.
template <typename Io, typename Byte>
bool whole(Io io, int fd, std::span<Byte> bytes, off_t offset)
{
    // An EINTR is retried without advancing. A count of 0 (end of file) or any other error ends
    // the loop with false, so a short file fails instead of looping forever.
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t count = io(fd, bytes.data() + done, bytes.size() - done, offset + static_cast<off_t>(done));
        if (count < 0 && errno == EINTR)
            continue;
        if (count <= 0)
            return false;
        done += static_cast<std::size_t>(count);
    }
    return true;
}

}  // namespace

std::shared_ptr<DiskImage> DiskImage::openFile(const std::string& path)
{
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0)
        throw std::invalid_argument("cannot open image " + path + ": " + std::strerror(errno));
    struct stat status {};
    // S_ISREG turns away directories and device nodes, whose st_size would not give a usable block
    // count.
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        ::close(fd);
        throw std::invalid_argument("image " + path + " is not a regular file");
    }
    const auto bytes = static_cast<std::uint64_t>(status.st_size);
    try {
        checkSize(bytes);
    } catch (...) {
        ::close(fd);
        throw;
    }
    // The constructor is private, so std::make_shared cannot reach it and the pointer is built
    // from new.
    return std::shared_ptr<DiskImage>(new DiskImage(fd, bytes / kBlockSize));
}

std::shared_ptr<DiskImage> DiskImage::inMemory(std::uint64_t bytes)
{
    checkSize(bytes);
    auto image = std::shared_ptr<DiskImage>(new DiskImage(-1, bytes / kBlockSize));
    image->memory_.resize(bytes);
    return image;
}

DiskImage::DiskImage(int fd, std::uint64_t blocks) : fd_(fd), blocks_(blocks) {}

DiskImage::~DiskImage()
{
    if (fd_ >= 0)
        ::close(fd_);
}

bool DiskImage::read(std::uint64_t block, std::span<std::uint8_t> into) const
{
    const std::uint64_t offset = block * kBlockSize;
    // An empty span returns at once, before the offset is used.
    if (into.empty())
        return true;
    if (fd_ < 0) {
        std::memcpy(into.data(), memory_.data() + offset, into.size());
        return true;
    }
    return whole(::pread, fd_, into, static_cast<off_t>(offset));
}

bool DiskImage::write(std::uint64_t block, std::span<const std::uint8_t> data)
{
    const std::uint64_t offset = block * kBlockSize;
    if (data.empty())
        return true;
    if (fd_ < 0) {
        std::memcpy(memory_.data() + offset, data.data(), data.size());
        return true;
    }
    return whole(::pwrite, fd_, data, static_cast<off_t>(offset));
}

bool DiskImage::flush()
{
    // An image in memory has nothing to sync and always succeeds.
    return fd_ < 0 || ::fdatasync(fd_) == 0;
}

}  // namespace fakeserver
