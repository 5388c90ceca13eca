#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace fakeserver {

// The blocks behind a disk device: an image file or a buffer in memory. A device's image
// outlives each binding, so that what one user wrote the next one reads. Not thread-safe;
// the transfer handler's lock serialises its use.
class DiskImage {
public:
    static constexpr std::uint32_t kBlockSize = 512;

    // Opens an existing image file for reading and writing; its size must be a non-zero
    // whole number of blocks. Throws std::invalid_argument saying why it cannot be used.
    static std::shared_ptr<DiskImage> openFile(const std::string& path);
    // A zero-filled image of that many bytes, a non-zero whole number of blocks.
    static std::shared_ptr<DiskImage> inMemory(std::uint64_t bytes);

    ~DiskImage();
    DiskImage(const DiskImage&) = delete;
    DiskImage& operator=(const DiskImage&) = delete;

    std::uint64_t blocks() const { return blocks_; }
    // Whole blocks from `block` on; false when the storage fails. The caller keeps the range
    // inside the image.
    bool read(std::uint64_t block, std::span<std::uint8_t> into) const;
    bool write(std::uint64_t block, std::span<const std::uint8_t> data);
    // Puts what was written on stable storage.
    bool flush();

private:
    DiskImage(int fd, std::uint64_t blocks);

    // -1 for an image in memory.
    const int fd_;
    const std::uint64_t blocks_;
    std::vector<std::uint8_t> memory_;
};

}  // namespace fakeserver
