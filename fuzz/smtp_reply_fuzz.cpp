// SMTP replies from peers over arbitrary bytes, fed through a connected socket:
// one or more replies are read until the bytes run out; each gives a code of
// 1..999, a socket error or malformed, and never keeps more than its text limit.
#include <cstddef>
#include <cstdint>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

#include "foundation/StreamSocket.h"
#include "services/delivery/SmtpClient.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return 0;
    size_t sent = 0;
    while (sent < size) {
        ssize_t n = send(sv[1], data + sent, size - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<size_t>(n);
    }
    shutdown(sv[1], SHUT_WR);
    StreamSocket socket;
    socket.attach(sv[0], 0);
    for (int i = 0; i < 64; ++i) {
        std::string text = "untouched";
        int32_t code = readSmtpReply(socket, &text);
        if (code < 0) {
            if (code != kReplySocketError && code != kReplyMalformed) __builtin_trap();
            if (text != "untouched") __builtin_trap();
            break;
        }
        if (code == 0 || code > 999) __builtin_trap();
        if (text.size() > kSmtpReplyTextMax || text.size() < 4) __builtin_trap();
        int32_t outcome = classifySmtpResult(1, code);
        if (outcome != SmtpOutcome::Temporary && outcome != SmtpOutcome::Permanent)
            __builtin_trap();
    }
    close(sv[1]);
    return 0;
}
