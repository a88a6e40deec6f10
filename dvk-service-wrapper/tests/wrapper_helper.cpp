// What the service tests' commands do that a shell cannot:
//
//   wrapper-helper urgent-byte
//       sends one urgent byte (MSG_OOB) on its standard output, a socket.
//   wrapper-helper slow-exit MS LEFT [MEMBER]
//       starts a member of its process group that ignores Ctrl+C and whose
//       end after SIGKILL takes MS milliseconds: it leaves the group itself,
//       traces the member and holds it in its exit for that long, with the
//       member's descriptors still open. It writes the member's pid into
//       MEMBER, and then its own into LEFT once the member has written
//       "member: started" and is held.
//   wrapper-helper thread-holder LEFT
//       leaves the process group, writes its pid into LEFT and ends its main
//       thread; another thread keeps the process, and its output, alive.
//   wrapper-helper descriptors COUNT
//       holds COUNT descriptors open, in as many processes as its limit of
//       open files needs, says "ready" on its standard output once they are
//       open and ends with its children at the end of its standard input.
//   wrapper-helper idle COUNT
//       starts COUNT processes that only wait, as the idle processes of a
//       large host, but no more than half of what the system's limits of
//       processes and threads leave, so that the tests beside it still
//       start theirs; says "ready N" with the number started, and at the
//       end of its standard input ends and reaps them all. They end with it
//       also when it is killed.
//   wrapper-helper ctrl-c-member READY
//       a member of the command's group that ends on Ctrl+C, also where its
//       shell made it ignore the signal: says "member: started" and writes
//       "ready" into READY once it takes the signal, and says
//       "member: got Ctrl+C" before it ends.
//
// Only system calls, no library state: the forked children run the same.

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

void write_text(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t written = ::write(fd, text.data(), text.size());
        if (written <= 0) {
            return;
        }
        text.remove_prefix(static_cast<std::size_t>(written));
    }
}

void write_text_to(const char* path, std::string_view text) {
    const int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    write_text(fd, text);
    ::close(fd);
}

void write_pid(const char* path) {
    write_text_to(path, std::to_string(::getpid()) + "\n");
}

// Outside the command's group, with none of its output open.
void leave_group() {
    ::setsid();
    const int null = ::open("/dev/null", O_RDWR);
    for (int fd = 0; fd < 3; ++fd) {
        ::dup2(null, fd);
    }
    ::close(null);
}

void wait_for_input_end() {
    std::array<char, 64> buffer{};
    while (::read(STDIN_FILENO, buffer.data(), buffer.size()) > 0) {
    }
}

int urgent_byte() {
    const char byte = '!';
    return ::send(STDOUT_FILENO, &byte, 1, MSG_OOB) == 1 ? 0 : 1;
}

int slow_exit(std::chrono::milliseconds hold, const char* left, const char* member_file) {
    // Inherited by the member: the Ctrl+C to the group passes it by.
    ::signal(SIGINT, SIG_IGN);
    std::array<int, 2> started{};
    if (::pipe(started.data()) != 0) {
        return 1;
    }
    const pid_t member = ::fork();
    if (member == 0) {
        write_text(STDOUT_FILENO, "member: started\n");
        ::close(started[0]);
        ::close(started[1]);
        for (;;) {
            ::pause();
        }
    }
    // Its line is out before LEFT tells that the member is held.
    ::close(started[1]);
    char end = 0;
    [[maybe_unused]] const ssize_t got = ::read(started[0], &end, 1);
    ::close(started[0]);
    leave_group();
    if (member < 0 || ::ptrace(PTRACE_SEIZE, member, nullptr, PTRACE_O_TRACEEXIT) != 0) {
        ::kill(member, SIGKILL);
        return 1;
    }
    if (member_file != nullptr) {
        write_text_to(member_file, std::to_string(member) + "\n");
    }
    write_pid(left);
    for (;;) {
        int status = 0;
        if (::waitpid(member, &status, __WALL) != member || WIFEXITED(status) ||
            WIFSIGNALED(status)) {
            return 0;
        }
        int deliver = 0;
        if ((status >> 16) == PTRACE_EVENT_EXIT) {
            std::this_thread::sleep_for(hold);
        } else if ((status >> 16) == 0) {
            deliver = WSTOPSIG(status);
        }
        ::ptrace(PTRACE_CONT, member, nullptr, deliver);
    }
}

void* hold_forever(void* /*unused*/) {
    for (;;) {
        ::pause();
    }
}

int thread_holder(const char* left) {
    ::setsid();
    pthread_t thread{};
    if (::pthread_create(&thread, nullptr, hold_forever, nullptr) != 0) {
        return 1;
    }
    write_pid(left);
    ::pthread_exit(nullptr);
}

// The descriptors one process may hold: its limit of open files, raised to
// `wanted` where we may, else to the hard limit.
long raise_open_files(long wanted) {
    rlimit limit{static_cast<rlim_t>(wanted), static_cast<rlim_t>(wanted)};
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
        ::getrlimit(RLIMIT_NOFILE, &limit);
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
    ::getrlimit(RLIMIT_NOFILE, &limit);
    return static_cast<long>(limit.rlim_cur);
}

int descriptors(long count) {
    // Above the few descriptors a process starts with.
    constexpr long first = 64;
    const long each = raise_open_files(count + first) - first;
    std::array<int, 2> ready{};
    const int null = ::open("/dev/null", O_RDONLY);
    if (each <= 0 || null < 0 || ::pipe(ready.data()) != 0) {
        return 1;
    }
    long children = 0;
    for (long opened = 0; opened < count; opened += each, ++children) {
        const pid_t child = ::fork();
        if (child < 0) {
            return 1;
        }
        if (child == 0) {
            ::close(ready[0]);
            for (long fd = first; fd < first + std::min(each, count - opened); ++fd) {
                ::dup2(null, static_cast<int>(fd));
            }
            write_text(ready[1], "+");
            ::close(ready[1]);
            wait_for_input_end();
            ::_exit(0);
        }
    }
    ::close(ready[1]);
    char mark = 0;
    for (long marked = 0; marked < children && ::read(ready[0], &mark, 1) == 1; ++marked) {
    }
    write_text(STDOUT_FILENO, "ready\n");
    wait_for_input_end();
    while (::wait(nullptr) > 0) {
    }
    return 0;
}

// A number from a file of /proc: the first one it holds, or `otherwise`.
long proc_number(const char* path, long otherwise) {
    std::ifstream file(path);
    long value = otherwise;
    file >> value;
    return file ? value : otherwise;
}

// How many more processes the system takes: its limits of process ids and
// of threads, and ours of processes unless we are root, less the tasks
// that run (counted for the whole system, which is at least ours).
long process_room() {
    std::ifstream loadavg("/proc/loadavg");
    std::string skip;
    std::string running;
    loadavg >> skip >> skip >> skip >> running;
    const auto slash = running.find('/');
    const long tasks = slash == std::string::npos ? 0 : std::atol(running.c_str() + slash + 1);
    long room = std::min(proc_number("/proc/sys/kernel/pid_max", 32768),
                         proc_number("/proc/sys/kernel/threads-max", 32768));
    rlimit limit{};
    if (::geteuid() != 0 && ::getrlimit(RLIMIT_NPROC, &limit) == 0 &&
        limit.rlim_cur != RLIM_INFINITY) {
        room = std::min(room, static_cast<long>(limit.rlim_cur));
    }
    return std::max(room - tasks, 0L);
}

// An idle process: it shares its creator's memory and descriptors, so that
// it costs the system little more than its task, and makes only system calls
// that leave no library state behind.
int wait_idle(void* creator) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != *static_cast<const pid_t*>(creator)) {
        return 0;
    }
    for (;;) {
        ::pause();
    }
}

int idle(long count) {
    constexpr std::size_t stack_size = std::size_t{16} * 1024;
    pid_t self = ::getpid();
    const long wanted = std::min(count, process_room() / 2);
    std::vector<pid_t> children;
    // Touched only where a stack is used: a page or two of each.
    const std::size_t stacks_size = static_cast<std::size_t>(std::max(wanted, 1L)) * stack_size;
    void* stacks = ::mmap(nullptr, stacks_size, PROT_READ | PROT_WRITE,
                          MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (stacks == MAP_FAILED) {
        return 1;
    }
    for (long started = 0; started < wanted; ++started) {
        // The stack grows down from the end of its share.
        char* top =
            static_cast<char*>(stacks) + (static_cast<std::size_t>(started) + 1) * stack_size;
        const pid_t child = ::clone(wait_idle, top, CLONE_VM | CLONE_FILES | SIGCHLD, &self);
        if (child < 0) {
            break;
        }
        children.push_back(child);
    }
    write_text(STDOUT_FILENO, "ready " + std::to_string(children.size()) + "\n");
    wait_for_input_end();
    for (const pid_t child : children) {
        ::kill(child, SIGKILL);
    }
    for (const pid_t child : children) {
        ::waitpid(child, nullptr, 0);
    }
    return 0;
}

void ctrl_c_ends(int /*signal*/) {
    write_text(STDOUT_FILENO, "member: got Ctrl+C\n");
    ::_exit(0);
}

int ctrl_c_member(const char* ready) {
    ::signal(SIGINT, ctrl_c_ends);
    write_text(STDOUT_FILENO, "member: started\n");
    write_text_to(ready, "ready\n");
    for (;;) {
        ::pause();
    }
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string_view> args(argv + 1, argv + argc);
    if (args.size() == 1 && args[0] == "urgent-byte") {
        return urgent_byte();
    }
    if ((args.size() == 3 || args.size() == 4) && args[0] == "slow-exit") {
        return slow_exit(std::chrono::milliseconds(std::atol(argv[2])), argv[3],
                         args.size() == 4 ? argv[4] : nullptr);
    }
    if (args.size() == 2 && args[0] == "thread-holder") {
        return thread_holder(argv[2]);
    }
    if (args.size() == 2 && args[0] == "descriptors") {
        return descriptors(std::atol(argv[2]));
    }
    if (args.size() == 2 && args[0] == "idle") {
        return idle(std::atol(argv[2]));
    }
    if (args.size() == 2 && args[0] == "ctrl-c-member") {
        return ctrl_c_member(argv[2]);
    }
    write_text(
        STDERR_FILENO,
        "usage: wrapper-helper urgent-byte | slow-exit MS LEFT [MEMBER] | thread-holder LEFT | "
        "descriptors COUNT | idle COUNT | ctrl-c-member READY\n");
    return 2;
}
