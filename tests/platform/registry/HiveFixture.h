// A private hive directory per test, with small helpers for values.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/registry/Registry.h"

// Gives each test a registry hive of its own under /tmp and removes it afterwards. SetUp publishes
// the hive path through an environment variable, so it must run before a test's first registry
// call. Handles from create and open collect in opened_, and TearDown closes them before deleting
// the directory; a test that opens a key itself closes it or adds it there.
class HiveTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/quillon-hive.XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        base_ = tmpl;
        hive_ = base_ + "/hive";
        ::setenv(kHiveEnvVar, hive_.c_str(), 1);
    }
    void TearDown() override {
        for (HKEY k : opened_)
            RegCloseKey(k);
        std::error_code ec;
        std::filesystem::remove_all(base_, ec);
    }

    HKEY create(const std::string& path) {
        HKEY k = nullptr;
        DWORD disposition = 0;
        // EXPECT rather than ASSERT, because ASSERT cannot be used in a function that returns a
        // value.
        EXPECT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, "REG_SZ", 0, KEY_ALL_ACCESS,
                                  nullptr, &k, &disposition),
                  ERROR_SUCCESS);
        opened_.push_back(k);
        return k;
    }
    HKEY open(const std::string& path) {
        HKEY k = nullptr;
        EXPECT_EQ(RegOpenKeyA(HKEY_LOCAL_MACHINE, path.c_str(), &k), ERROR_SUCCESS);
        opened_.push_back(k);
        return k;
    }
    static LSTATUS setDword(HKEY k, const std::string& name, DWORD v) {
        // Little-endian whatever the host: 200 becomes c8 00 00 00.
        const uint8_t b[4] = {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
        return RegSetValueExA(k, name.c_str(), 0, REG_DWORD, b, 4);
    }
    static LSTATUS setText(HKEY k, const std::string& name, const std::string& text) {
        return RegSetValueExA(k, name.c_str(), 0, REG_SZ,
                              reinterpret_cast<const uint8_t*>(text.c_str()),
                              static_cast<DWORD>(text.size() + 1));
    }
    // The value's bytes and type; ok false when it cannot be read.
    static std::vector<uint8_t> get(HKEY k, const std::string& name, DWORD* type = nullptr,
                                    bool* ok = nullptr) {
        // The first call gets the size, the second the bytes. If the value grows in between, the
        // second fails and the result is empty with ok false; an empty value gives ok true.
        DWORD size = 0, t = 0;
        LSTATUS r = RegQueryValueExA(k, name.c_str(), nullptr, &t, nullptr, &size);
        std::vector<uint8_t> data(size);
        if (r == ERROR_SUCCESS)
            r = RegQueryValueExA(k, name.c_str(), nullptr, &t, data.data(), &size);
        if (ok) *ok = r == ERROR_SUCCESS;
        if (type) *type = t;
        data.resize(r == ERROR_SUCCESS ? size : 0);
        return data;
    }
    // Data that is unreadable or not four bytes long gives 0xDEADBEEF.
    static DWORD getDword(HKEY k, const std::string& name) {
        auto d = get(k, name);
        return d.size() == 4
                   ? DWORD(d[0]) | DWORD(d[1]) << 8 | DWORD(d[2]) << 16 | DWORD(d[3]) << 24
                   : 0xDEADBEEF;
    }

    std::string base_, hive_;
    std::vector<HKEY> opened_;
};
