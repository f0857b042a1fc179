// An owned file descriptor: closed when its owner goes, moved but never copied.
#pragma once

namespace kernel {

class UniqueFd {
  public:
    UniqueFd() noexcept = default;
    // Takes fd over; -1 (or any negative value) owns nothing.
    explicit UniqueFd(int fd) noexcept : fd_(fd) {}
    ~UniqueFd() { reset(); }
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;

    int get() const noexcept { return fd_; }
    bool valid() const noexcept { return fd_ >= 0; }
    explicit operator bool() const noexcept { return valid(); }
    // Lets go of the descriptor without closing it.
    int release() noexcept {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }
    // Closes the descriptor held and takes fd over: false when that close failed.
    bool reset(int fd = -1) noexcept;

  private:
    int fd_ = -1;
};

} // namespace kernel
