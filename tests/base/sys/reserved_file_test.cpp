#include "base/sys/reserved_file.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <optional>

#include <gtest/gtest.h>

#include "base/sys/sys.hpp"
#include "testing/temp_dir.hpp"
#include "testing/write_watch.hpp"

namespace virodada::sys {
namespace {

using vd_test::TempDir;
using vd_test::WriteWatch;

// Runs `open` in a child that leads a session of its own without a
// controlling terminal, as a take started by a service or with `setsid`
// does; whether the child has a controlling terminal afterwards.
bool gains_a_terminal(const std::function<void()>& open) {
    const pid_t child = ::fork();
    if (child == 0) {
        if (::setsid() < 0) ::_exit(3);
        open();
        const int tty = ::open("/dev/tty", O_RDWR | O_NOCTTY);
        ::_exit(tty >= 0 ? 1 : 0);
    }
    int status = 0;
    EXPECT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) <= 1) << status;
    return WIFEXITED(status) && WEXITSTATUS(status) == 1;
}

TEST(TakeReserved, TheReservedEmptyFileIsTakenOnceForWriting) {
    TempDir dir;
    const fs::path path = dir / "take.mp4";
    {
        auto reserved = ReservedFile::make(path, 0644);
        ASSERT_TRUE(reserved) << reserved.error().to_string();
        auto taken = take_reserved(path);
        ASSERT_TRUE(taken);
        ASSERT_TRUE(write_all(taken->get(), "frames"));
        EXPECT_FALSE(take_reserved(path));
    }
    // The writer's from then: the reservation's end leaves it.
    EXPECT_EQ(vd_test::read_file(path), "frames");

    // Another empty file put in its place is nobody's reservation.
    const fs::path other = dir / "other.mp4";
    {
        auto reserved = ReservedFile::make(other, 0644);
        ASSERT_TRUE(reserved) << reserved.error().to_string();
        vd_test::write_file(dir / "new", "");
        fs::rename(dir / "new", other);
        EXPECT_FALSE(take_reserved(other));
    }
    EXPECT_TRUE(fs::exists(other));
}

// A reservation no writer took goes wherever its file is by then: the link
// in its path made to lead to another folder (during a countdown) leaves the
// empty file it made in the first folder, which goes, and the other folder's
// file of the same name, empty too, is not its own and stays.
TEST(TakeReserved, AReservationNoWriterTookGoesWhereverItsFileIsThen) {
    TempDir dir;
    fs::create_directories(dir / "first");
    fs::create_directories(dir / "second");
    vd_test::write_file(dir / "second" / "take.mp4", "");
    fs::create_directory_symlink(dir / "first", dir / "out");
    {
        auto reserved = ReservedFile::make(dir / "out" / "take.mp4", 0644);
        ASSERT_TRUE(reserved) << reserved.error().to_string();
        fs::remove(dir / "out");
        fs::create_directory_symlink(dir / "second", dir / "out");
    }
    EXPECT_FALSE(fs::exists(dir / "first" / "take.mp4")) << "the reservation's own file stayed";
    EXPECT_TRUE(fs::exists(dir / "second" / "take.mp4")) << "another's file went";
}

// A FIFO, a terminal or a device at the path is looked at, never opened:
// a reader of the FIFO sees no writer come and go, the terminal becomes no
// controlling terminal, and nothing is opened for writing.
TEST(TakeReserved, WhatIsNoRegularFileIsNeverOpened) {
    TempDir dir;
    const fs::path fifo = dir / "take.mp4";
    std::optional<ReservedFile> reserved;
    {
        auto made = ReservedFile::make(fifo, 0644);
        ASSERT_TRUE(made) << made.error().to_string();
        reserved.emplace(std::move(*made));
    }
    ASSERT_TRUE(unlink(fifo));
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
    Fd reader(::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    ASSERT_TRUE(reader.valid());
    auto pty = vd_test::open_pty();
    ASSERT_TRUE(pty) << "no pseudo-terminal: " << std::strerror(errno);

    for (const fs::path& path : {fifo, pty->path, fs::path("/dev/zero")}) {
        SCOPED_TRACE(path.string());
        WriteWatch watch(path);
        ASSERT_TRUE(watch.ok());
        EXPECT_FALSE(take_reserved(path));
        EXPECT_FALSE(watch.written());
    }
    struct pollfd p{reader.get(), POLLIN, 0};
    ASSERT_GE(::poll(&p, 1, 0), 0);
    EXPECT_FALSE(p.revents & POLLHUP) << "a writer opened the FIFO";
    EXPECT_FALSE(gains_a_terminal([&] { (void)take_reserved(pty->path); }));
    // The FIFO at the reserved name is not the reservation's to remove.
    reserved.reset();
    EXPECT_TRUE(fs::is_fifo(fifo));

    // What each look above would have seen of an open for writing.
    {
        WriteWatch watch("/dev/zero");
        { Fd writer(::open("/dev/zero", O_WRONLY | O_CLOEXEC)); }
        EXPECT_TRUE(watch.written());
    }
    { Fd writer(::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)); }
    ASSERT_GE(::poll(&p, 1, 0), 0);
    EXPECT_TRUE(p.revents & POLLHUP);
    EXPECT_TRUE(gains_a_terminal([&] { (void)::open(pty->path.c_str(), O_RDWR); }));
}

}  // namespace
}  // namespace virodada::sys
