#include "db/gzip.hpp"

#include <isa-l/igzip_lib.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace halvorne {

namespace {

constexpr size_t kInputSize = 64 * 1024;
constexpr size_t kOutputSize = 256 * 1024;

Error inflate_error(int code) {
    switch (code) {
        case ISAL_INVALID_WRAPPER: return Error{"invalid gzip header", {}};
        case ISAL_UNSUPPORTED_METHOD: return Error{"unsupported gzip compression method", {}};
        case ISAL_INCORRECT_CHECKSUM: return Error{"corrupt deflate stream: checksum mismatch", {}};
        case ISAL_NEED_DICT: return Error{"corrupt deflate stream: dictionary required", {}};
        default: return Error{"corrupt deflate stream", {}};
    }
}

}  // namespace

struct GzipReader::State {
    int fd;
    inflate_state inflate{};
    std::vector<uint8_t> in = std::vector<uint8_t>(kInputSize);
    std::vector<uint8_t> out = std::vector<uint8_t>(kOutputSize);
    bool input_done = false;
    bool finished = false;
};

GzipReader::GzipReader(int fd) : s_(std::make_unique<State>()) {
    s_->fd = fd;
    isal_inflate_init(&s_->inflate);
    s_->inflate.crc_flag = ISAL_GZIP;
}

GzipReader::~GzipReader() = default;

uint64_t GzipReader::total_out() const { return s_->inflate.total_out; }

Result<std::string_view> GzipReader::next_chunk() {
    State& s = *s_;
    if (s.finished) return std::string_view{};
    s.inflate.next_out = s.out.data();
    s.inflate.avail_out = static_cast<uint32_t>(s.out.size());
    while (true) {
        if (s.inflate.avail_in == 0 && !s.input_done) {
            ssize_t n;
            do {
                n = read(s.fd, s.in.data(), s.in.size());
            } while (n < 0 && errno == EINTR);
            if (n < 0) return std::unexpected(os_error(errno));
            if (n == 0) s.input_done = true;
            s.inflate.next_in = s.in.data();
            s.inflate.avail_in = static_cast<uint32_t>(n);
        }
        const int rc = isal_inflate(&s.inflate);
        if (rc < 0 || rc == ISAL_NEED_DICT) return std::unexpected(inflate_error(rc));
        const size_t produced = s.out.size() - s.inflate.avail_out;
        if (s.inflate.block_state == ISAL_BLOCK_FINISH) {
            // Whatever follows the stream's trailer is not part of the payload.
            s.finished = true;
            return std::string_view(reinterpret_cast<const char*>(s.out.data()), produced);
        }
        if (s.inflate.avail_out == 0)
            return std::string_view(reinterpret_cast<const char*>(s.out.data()), produced);
        if (s.inflate.avail_in == 0 && s.input_done) {
            if (produced > 0)
                return std::string_view(reinterpret_cast<const char*>(s.out.data()), produced);
            return std::unexpected(Error{"unexpected end of gzip stream", {}});
        }
    }
}

}  // namespace halvorne
