// test_interruptions.cpp: the caller's hook into a read: asked when a signal interrupts the open
// or a read of the file, and every megabyte read; what it throws ends the read, and without a
// hook an interrupted call is retried.
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <sys/time.h>
#include <thread>
#include <vector>

#include "interruptions.hpp"
#include "reader.hpp"
#include "test_support.hpp"

namespace kelmor {
namespace {

using test::TempFile;

// What a hook throws to end a read.
struct Stop {};

// Counts its calls by kind; throws Stop at the `stop_at`-th call of kind `stop_kind`.
class CountingHook final : public Interruptions {
public:
    explicit CountingHook(InterruptionPoint stop_kind = InterruptionPoint::signal, int stop_at = 0)
        : m_stop_kind(stop_kind), m_stop_at(stop_at) {}
    void check(InterruptionPoint point) override {
        int &calls = point == InterruptionPoint::signal ? signals : progress;
        ++calls;
        if (point == m_stop_kind && calls == m_stop_at) throw Stop{};
    }
    int signals = 0;
    int progress = 0;

private:
    InterruptionPoint m_stop_kind;
    int m_stop_at;
};

// A plot file of three parameters and `blocks` blocks of width 12.
std::string plot_file(std::uint32_t blocks) {
    std::string text = "3\na\nb\nc\n";
    for (std::uint32_t s = 0; s < blocks; ++s)
        text += " TIME " + std::to_string(s) + "\n 1.00000E+00-2.50000E+00 3.00000E+00\n";
    return text;
}

int open_descriptors() {
    int count = 0;
    for ([[maybe_unused]] const auto &entry : std::filesystem::directory_iterator("/proc/self/fd"))
        ++count;
    return count;
}

TEST(Interruptions, AreAskedEveryMegabyteRead) {
    const std::string text = plot_file(70'000); // about 3.8 MiB
    TempFile file(text);
    CountingHook hook;
    const PlotRows rows = read_plot_rows(file.path(), 12, &hook);
    EXPECT_EQ(rows.blocks, 70'000u);
    EXPECT_EQ(hook.progress, static_cast<int>(text.size() / Interruptions::progress_bytes));
    EXPECT_EQ(hook.signals, 0);
    // The hook changes nothing read.
    const PlotRows plain = read_plot_rows(file.path(), 12);
    ASSERT_EQ(plain.blocks, rows.blocks);
    EXPECT_EQ(std::memcmp(plain.row_values(), rows.row_values(), rows.blocks * 3 * sizeof(float)),
              0);
}

TEST(Interruptions, WhatTheHookThrowsEndsTheRead) {
    TempFile file(plot_file(70'000));
    const int descriptors = open_descriptors();
    CountingHook hook(InterruptionPoint::progress, 2);
    EXPECT_THROW(read_plot_rows(file.path(), 12, &hook), Stop);
    EXPECT_EQ(hook.progress, 2);
    EXPECT_EQ(open_descriptors(), descriptors);
}

// A FIFO in a fresh folder, and SIGALRM caught by a handler that does nothing, installed without
// SA_RESTART (as Python installs its handlers), so that a blocked open or read fails with EINTR.
class Fifo : public testing::Test {
protected:
    void SetUp() override {
        char folder[] = "/tmp/kelmor-fifo-XXXXXX";
        ASSERT_NE(::mkdtemp(folder), nullptr);
        m_folder = folder;
        m_path = m_folder + "/plot";
        ASSERT_EQ(::mkfifo(m_path.c_str(), 0600), 0);
        struct sigaction action {};
        action.sa_handler = [](int) {};
        sigemptyset(&action.sa_mask);
        ASSERT_EQ(::sigaction(SIGALRM, &action, &m_saved), 0);
    }
    void TearDown() override {
        itimerval off{};
        ::setitimer(ITIMER_REAL, &off, nullptr);
        ::sigaction(SIGALRM, &m_saved, nullptr);
        std::filesystem::remove_all(m_folder);
    }
    // SIGALRM every 20 ms from now on, to this process; the kernel gives it to the main thread
    // (the one that reads) when that thread does not block it.
    static void alarms() {
        itimerval every{{0, 20'000}, {0, 20'000}};
        ::setitimer(ITIMER_REAL, &every, nullptr);
    }
    // A thread that blocks SIGALRM, waits `delay`, opens the FIFO for writing once a reader
    // has it open (for up to five seconds), writes `text`, and `rest` after another second
    // (when given).
    std::jthread writer(std::chrono::milliseconds delay, std::string text,
                        std::string rest = std::string()) const {
        return std::jthread([path = m_path, delay, text = std::move(text), rest = std::move(rest)] {
            sigset_t blocked;
            sigemptyset(&blocked);
            sigaddset(&blocked, SIGALRM);
            ::pthread_sigmask(SIG_BLOCK, &blocked, nullptr);
            std::this_thread::sleep_for(delay);
            int fd = -1;
            for (int tries = 0; fd < 0 && tries < 500; ++tries) {
                fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK);
                if (fd < 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            ASSERT_GE(fd, 0);
            ::fcntl(fd, F_SETFL, 0);
            EXPECT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
            if (!rest.empty()) {
                std::this_thread::sleep_for(std::chrono::seconds(1));
                // The reader may be gone by now: SIGPIPE must not end the test.
                ::signal(SIGPIPE, SIG_IGN);
                (void)::write(fd, rest.data(), rest.size());
            }
            ::close(fd);
        });
    }
    const std::string &path() const { return m_path; }

private:
    std::string m_folder;
    std::string m_path;
    struct sigaction m_saved {};
};

TEST_F(Fifo, AnInterruptedOpenAsksTheHookWhichMayEndIt) {
    CountingHook hook(InterruptionPoint::signal, 3);
    alarms();
    EXPECT_THROW(read_plot_rows(path(), 12, &hook), Stop);
    EXPECT_EQ(hook.signals, 3);
}

TEST_F(Fifo, AnInterruptedReadAsksTheHookWhichMayEndIt) {
    // The writer opens the FIFO and writes the header, then waits a second: from then on the
    // reader blocks in read(), where the tenth signal (after 200 ms) finds it.
    std::jthread thread = writer(std::chrono::milliseconds(0), "3\na\nb\nc\n",
                                 " TIME 0\n 1.00000E+00-2.50000E+00 3.00000E+00\n");
    CountingHook hook(InterruptionPoint::signal, 10);
    alarms();
    EXPECT_THROW(read_plot_rows(path(), 12, &hook), Stop);
    EXPECT_EQ(hook.signals, 10);
    thread.join();
}

TEST_F(Fifo, AHookThatReturnsLetsTheReadGoOn) {
    std::jthread thread = writer(std::chrono::milliseconds(150), plot_file(2));
    CountingHook hook;
    alarms();
    const PlotRows rows = read_plot_rows(path(), 12, &hook);
    thread.join();
    EXPECT_EQ(rows.blocks, 2u);
    EXPECT_GE(hook.signals, 1);
}

TEST_F(Fifo, WithoutAHookAnInterruptedOpenIsRetried) {
    std::jthread thread = writer(std::chrono::milliseconds(150), plot_file(2));
    alarms();
    const Columns columns = read_plot_file(path(), 12);
    thread.join();
    ASSERT_EQ(columns.size(), 3u);
    EXPECT_EQ(columns[1], (Column{-2.5f, -2.5f}));
}

} // namespace
} // namespace kelmor
