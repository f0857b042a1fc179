// Prints how many live rows of a user a MailBox table holds, reading the file
// directly (the running server keeps the directory locked): the benchmarks poll
// it to see when every message is in its mailbox.
//
//     mailbox_count MAILDIR USER
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr size_t kPrefix = 32, kDescriptor = 32, kNameWidth = 11;

uint32_t le32(const uint8_t* p) {
    return p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24;
}
uint16_t le16(const uint8_t* p) {
    return uint16_t(p[0] | p[1] << 8);
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: mailbox_count MAILDIR USER\n");
        return 2;
    }
    std::string path = std::string(argv[1]) + "/MailBox.DBF";
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st;
    if (fd < 0 || ::fstat(fd, &st) != 0 || size_t(st.st_size) < kPrefix) {
        std::printf("0\n");
        return 0;
    }
    const size_t size = size_t(st.st_size);
    auto* p = static_cast<const uint8_t*>(::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0));
    if (p == MAP_FAILED) return 1;
    const uint32_t rows = le32(p + 4);
    const size_t header = le16(p + 8), length = le16(p + 10);
    size_t offset = 0, width = 0;
    for (size_t d = kPrefix; d + kDescriptor <= header && p[d] != 0x0D; d += kDescriptor) {
        if (std::strncmp(reinterpret_cast<const char*>(p + d), "USER", kNameWidth) == 0) {
            offset = le32(p + d + 12);
            width = p[d + 16];
        }
    }
    const std::string user = argv[2];
    uint64_t n = 0;
    for (uint32_t r = 0; width && r < rows; ++r) {
        const size_t at = header + size_t(r) * length;
        if (at + length > size) break;
        const uint8_t* rec = p + at;
        if (rec[0] == '*' || std::memcmp(rec + offset, user.data(), user.size()) != 0) continue;
        bool blanks = true;
        for (size_t i = user.size(); blanks && i < width; ++i)
            blanks = rec[offset + i] == ' ';
        n += blanks ? 1 : 0;
    }
    std::printf("%llu\n", static_cast<unsigned long long>(n));
    return 0;
}
