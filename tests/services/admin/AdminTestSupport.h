// The wire forms of the administration protocol as a client writes them, and one
// session of an AdminSession over a loopback connection.
#pragma once

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "foundation/PropertyBagCodec.h"
#include "services/admin/AdminSession.h"
#include "tests/foundation/TestSupport.h"
#include "tests/foundation/socket_pair.h"

namespace admintest {

inline const std::string kGreeting("\0\0\0\xDE\0\0\x80\0", 8);

inline std::string u16(uint16_t v) {
    return {char(v >> 8), char(v & 0xFF)};
}
inline std::string u32(uint32_t v) {
    return {char(v >> 24), char(v >> 16 & 0xFF), char(v >> 8 & 0xFF), char(v & 0xFF)};
}
inline std::string str(const std::string& t) {
    return t.empty() ? u16(0) : u16(uint16_t(t.size() + 1)) + t + std::string(1, '\0');
}
inline std::string addr(const std::string& user, const std::string& domain) {
    return str(user) + str(domain);
}
inline const std::string kDone = u16(0), kRefused = u16(1);

// The request bytes, then the client's end of sending; what the server wrote
// after its greeting, up to the close.
inline std::string session(AdminSession& admin, const std::string& request) {
    SocketPair pair;
    std::thread server([&] { admin.run(*pair.sock); });
    pair.feed(request);
    ::shutdown(pair.raw, SHUT_WR);
    std::string out;
    char b[4096];
    ssize_t n;
    while ((n = ::recv(pair.raw, b, sizeof b, 0)) > 0)
        out.append(b, size_t(n));
    server.join();
    EXPECT_EQ(out.substr(0, 8), kGreeting);
    return out.size() < 8 ? std::string() : out.substr(8);
}

// The replies of operations, the session ended with 9999.
inline std::string ops(AdminSession& admin, const std::string& requests) {
    return session(admin, requests + u16(AdminSession::kEndOfSession));
}

// The records of a record-list reply, read as the client reads them; used: the
// bytes they took.
template <class Record>
std::vector<RefPtr<Record>> records(const std::string& reply, size_t* used = nullptr) {
    MemoryStream in(std::vector<uint8_t>(reply.begin(), reply.end()));
    PropertyBagCodec codec(in, PropertyBagCodec::kClientMode);
    ObjectArray array;
    EXPECT_EQ(codec.readArray(array, [] { return RefPtr<PropertyBag>(new Record); }), 0);
    std::vector<RefPtr<Record>> out;
    for (int32_t i = 0; i < array.count(); ++i)
        out.push_back(RefPtr<Record>::share(array.at<Record>(i)));
    if (used) *used = in.consumed();
    return out;
}

} // namespace admintest
