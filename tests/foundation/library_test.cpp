#include "foundation/library.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

TEST(Library, LoadsAndBindsOrSaysWhatIsMissing) {
    Library libc = openLibrary("libc.so.6", "C library");
    decltype(&getpid) pid = nullptr;
    bindFunction(libc, pid, "getpid");
    ASSERT_FALSE(libc.unavailable) << libc.unavailable.msg;
    ASSERT_NE(pid, nullptr);
    EXPECT_EQ(pid(), getpid());

    // The first missing function is named, and the library stays unusable after it.
    decltype(&getpid) missing = nullptr;
    bindFunction(libc, missing, "edge_no_such_function");
    bindFunction(libc, pid, "getpid");
    EXPECT_EQ(missing, nullptr);
    EXPECT_EQ(pid, nullptr);
    EXPECT_EQ(libc.unavailable.msg, "C library: no function edge_no_such_function");

    Library absent = openLibrary("libedge-absent.so.1", "test library");
    bindFunction(absent, pid, "getpid");
    EXPECT_EQ(pid, nullptr);
    EXPECT_EQ(absent.unavailable.msg.rfind("test library cannot be loaded: libedge-absent.so.1: ", 0), 0u)
        << absent.unavailable.msg;
}
