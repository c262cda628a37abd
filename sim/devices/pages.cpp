#include "sim/devices/pages.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <system_error>
#include <unistd.h>

namespace sim {
namespace {

std::span<u8> checked(void* start, size_t size, int error, const std::string& what)
{
    if (start == MAP_FAILED)
        throw std::system_error(error, std::generic_category(), "cannot map " + what);
    return {static_cast<u8*>(start), size};
}

} // namespace

Pages::Pages(size_t size, Kind kind)
{
    void* start = mmap(nullptr, size, kind == Inaccessible ? PROT_NONE : PROT_READ | PROT_WRITE,
                       (kind == Shared ? MAP_SHARED : MAP_PRIVATE) | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    bytes_ = checked(start, size, errno, "memory");
}

Pages::Pages(size_t size, const std::filesystem::path& file)
{
    const auto length = static_cast<off_t>(size);
    const int descriptor = open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    void* start = MAP_FAILED;
    if (descriptor >= 0 && (lseek(descriptor, 0, SEEK_END) >= length || ftruncate(descriptor, length) == 0))
        start = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, descriptor, 0);
    const int error = errno;
    if (descriptor >= 0)
        close(descriptor);
    bytes_ = checked(start, size, error, file.string());
}

Pages::~Pages()
{
    munmap(bytes_.data(), bytes_.size());
}

} // namespace sim
