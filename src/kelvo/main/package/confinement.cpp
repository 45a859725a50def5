#include "kelvo/main/package/confinement.hpp"

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <vector>

#include <unistd.h>

#if defined(__linux__) && (defined(__x86_64__) || defined(__aarch64__))
#define KELVO_CONFINEMENT 1
#include <dirent.h>
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#endif

namespace kelvo {

std::int64_t address_space_bytes() {
	std::FILE *f = std::fopen("/proc/self/statm", "r");
	if (!f) {
		return -1;
	}
	long long size = 0;
	int read = std::fscanf(f, "%lld", &size);
	std::fclose(f);
	if (read != 1) {
		return -1;
	}
	return static_cast<std::int64_t>(size) * sysconf(_SC_PAGESIZE);
}

#if defined(KELVO_CONFINEMENT)

namespace {

#if defined(__x86_64__)
constexpr std::uint32_t native_arch = AUDIT_ARCH_X86_64;
#else
constexpr std::uint32_t native_arch = AUDIT_ARCH_AARCH64;
#endif

constexpr std::uint32_t refuse = SECCOMP_RET_ERRNO | (EPERM & SECCOMP_RET_DATA);
// clone3 keeps its flags behind a pointer, which a filter cannot read: "not implemented" makes the C
// library start its threads with clone, whose flags it can.
constexpr std::uint32_t not_implemented = SECCOMP_RET_ERRNO | (ENOSYS & SECCOMP_RET_DATA);
constexpr std::uint32_t allow = SECCOMP_RET_ALLOW;
constexpr std::uint32_t end_process = SECCOMP_RET_KILL_PROCESS;

// Any of these makes an open write, create or truncate; O_TMPFILE needs O_WRONLY or O_RDWR.
constexpr std::uint32_t writing_open_flags = O_WRONLY | O_RDWR | O_CREAT | O_TRUNC | O_APPEND;

// The calls the child needs once confined, whatever their arguments: memory, threads and their
// waiting, time, its own signals and limits, and reading, writing and polling the descriptors it
// holds. Everything not named here or below is refused: running a program, new processes, sockets,
// every call that creates, renames, removes or changes a file by path or handle, tracing and every
// other reach into another process (ptrace, process_vm_*, pidfd_*, kcmp), io_uring, new sessions
// and groups, mounts, namespaces, keys, BPF and performance counters.
const long allowed_calls[] = {
    // memory
    SYS_brk,
    SYS_mmap,
    SYS_munmap,
    SYS_mremap,
    SYS_mprotect,
    SYS_madvise,
    SYS_msync,
    SYS_mincore,
    SYS_membarrier,
    SYS_get_mempolicy,
    // threads and waiting
    SYS_futex,
    SYS_set_robust_list,
    SYS_get_robust_list,
    SYS_rseq,
    SYS_set_tid_address,
    SYS_exit,
    SYS_exit_group,
    SYS_sched_yield,
    SYS_sched_getaffinity,
    SYS_sched_getparam,
    SYS_sched_getscheduler,
    SYS_sched_get_priority_max,
    SYS_sched_get_priority_min,
    SYS_getcpu,
    SYS_restart_syscall,
    // who it is
    SYS_gettid,
    SYS_getpid,
    SYS_getppid,
    SYS_getuid,
    SYS_geteuid,
    SYS_getgid,
    SYS_getegid,
    SYS_getresuid,
    SYS_getresgid,
    SYS_getgroups,
    SYS_getpgid,
    SYS_getsid,
    SYS_uname,
    SYS_sysinfo,
    SYS_getrusage,
    SYS_getrlimit,
    SYS_setrlimit,
    SYS_umask,
    SYS_times,
    // its own signals
    SYS_rt_sigaction,
    SYS_rt_sigprocmask,
    SYS_rt_sigreturn,
    SYS_rt_sigpending,
    SYS_rt_sigtimedwait,
    SYS_rt_sigsuspend,
    SYS_sigaltstack,
    // time
    SYS_clock_gettime,
    SYS_clock_getres,
    SYS_clock_nanosleep,
    SYS_nanosleep,
    SYS_gettimeofday,
    SYS_getitimer,
    SYS_setitimer,
    SYS_timer_create,
    SYS_timer_settime,
    SYS_timer_gettime,
    SYS_timer_getoverrun,
    SYS_timer_delete,
    // the descriptors it holds, and reading files
    SYS_read,
    SYS_write,
    SYS_readv,
    SYS_writev,
    SYS_pread64,
    SYS_pwrite64,
    SYS_preadv,
    SYS_pwritev,
    SYS_preadv2,
    SYS_pwritev2,
    SYS_lseek,
    SYS_close,
    SYS_close_range,
    SYS_dup,
    SYS_dup3,
    SYS_fcntl,
    SYS_flock,
    SYS_fsync,
    SYS_fdatasync,
    SYS_fstat,
    SYS_newfstatat,
    SYS_statx,
    SYS_fstatfs,
    SYS_statfs,
    SYS_faccessat,
    SYS_faccessat2,
    SYS_getdents64,
    SYS_getcwd,
    SYS_chdir,
    SYS_fchdir,
    SYS_readlinkat,
    SYS_pipe2,
    SYS_eventfd2,
    SYS_epoll_create1,
    SYS_epoll_ctl,
    SYS_epoll_pwait,
    SYS_ppoll,
    SYS_pselect6,
    SYS_getrandom,
    SYS_fadvise64,
#if defined(__x86_64__)
    SYS_arch_prctl,
    SYS_stat,
    SYS_lstat,
    SYS_access,
    SYS_readlink,
    SYS_getdents,
    SYS_dup2,
    SYS_pipe,
    SYS_poll,
    SYS_select,
    SYS_epoll_wait,
    SYS_epoll_create,
    SYS_eventfd,
    SYS_time,
    SYS_alarm,
    SYS_getpgrp,
#endif
};

// The open calls and the argument that holds their flags: allowed unless a flag writes.
struct ArgumentCall {
	long number;
	int argument;
};
const ArgumentCall open_calls[] = {
#ifdef SYS_open
    {SYS_open, 1},
#endif
    {SYS_openat, 2},
};

// Calls whose first argument names the process they act on: allowed for this process only (0
// stands for it too where the call reads it so).
const long own_process_calls[] = {SYS_kill, SYS_tgkill, SYS_rt_sigqueueinfo, SYS_rt_tgsigqueueinfo};
const long own_or_zero_calls[] = {SYS_prlimit64};

// The ioctl requests a terminal test and non-blocking descriptors use: TCGETS, TIOCGWINSZ, FIONREAD,
// FIONBIO, FIONCLEX, FIOCLEX.
const std::uint32_t ioctl_requests[] = {0x5401, 0x5413, 0x541B, 0x5421, 0x5450, 0x5451};

// prctl options that name a thread or a mapping, or read a setting.
const std::uint32_t prctl_options[] = {
    PR_SET_NAME, PR_GET_NAME, PR_GET_DUMPABLE, PR_GET_NO_NEW_PRIVS, PR_CAPBSET_READ, PR_GET_SECCOMP,
    0x53564d41, // PR_SET_VMA: names an anonymous mapping
};

// clone: a new thread of this process only (CLONE_THREAD), never a new process.
constexpr std::uint32_t clone_thread = 0x00010000;

constexpr std::uint32_t argument_low_word(int index) {
	// The int-typed arguments read here (flags, process ids, requests) are the low half of the slot.
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
	return offsetof(struct seccomp_data, args) + 8 * index;
#else
	return offsetof(struct seccomp_data, args) + 8 * index + 4;
#endif
}

class FilterProgram {
public:
	void load(std::uint32_t offset) {
		code.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offset));
	}
	void give(std::uint32_t action) {
		code.push_back(BPF_STMT(BPF_RET | BPF_K, action));
	}
	void jump(std::uint16_t test, std::uint32_t value, std::uint8_t if_true, std::uint8_t if_false) {
		code.push_back(BPF_JUMP(BPF_JMP | test | BPF_K, value, if_true, if_false));
	}
	// With the call number loaded: `action` when it is `number`, on to the next test otherwise.
	void on_call(long number, std::uint32_t action) {
		jump(BPF_JEQ, static_cast<std::uint32_t>(number), 0, 1);
		give(action);
	}
	// With the call number loaded: for `number`, `when_set` when the argument's low word has any of
	// `bits`, `otherwise` else. These blocks end in a verdict, so on the way past them the call
	// number is still loaded.
	void on_flags(long number, int argument, std::uint32_t bits, std::uint32_t when_set, std::uint32_t otherwise) {
		jump(BPF_JEQ, static_cast<std::uint32_t>(number), 0, 4);
		load(argument_low_word(argument));
		jump(BPF_JSET, bits, 0, 1);
		give(when_set);
		give(otherwise);
	}
	// With the call number loaded: for `number`, allow it when the argument's low word is one of
	// `values`, refuse it else; a verdict block as above.
	void on_values(long number, int argument, const std::vector<std::uint32_t> &values) {
		auto n = static_cast<std::uint8_t>(values.size());
		jump(BPF_JEQ, static_cast<std::uint32_t>(number), 0, static_cast<std::uint8_t>(n + 3));
		load(argument_low_word(argument));
		for (std::uint8_t i = 0; i < n; ++i) {
			jump(BPF_JEQ, values[i], static_cast<std::uint8_t>(n - i), 0);
		}
		give(refuse);
		give(allow);
	}

	std::vector<sock_filter> code;
};

std::vector<sock_filter> child_filter() {
	FilterProgram p;
	p.load(offsetof(struct seccomp_data, arch));
	p.jump(BPF_JEQ, native_arch, 1, 0);
	p.give(end_process);
	p.load(offsetof(struct seccomp_data, nr));
#if defined(__x86_64__)
	// The x32 table reaches the same calls under other numbers.
	p.jump(BPF_JGE, __X32_SYSCALL_BIT, 0, 1);
	p.give(end_process);
#endif
	for (long number : allowed_calls) {
		p.on_call(number, allow);
	}
	p.on_call(SYS_clone3, not_implemented);
	for (const ArgumentCall &call : open_calls) {
		p.on_flags(call.number, call.argument, writing_open_flags, refuse, allow);
	}
	p.on_flags(SYS_clone, 0, clone_thread, allow, refuse);
	auto self = static_cast<std::uint32_t>(getpid());
	for (long number : own_process_calls) {
		p.on_values(number, 0, {self});
	}
	for (long number : own_or_zero_calls) {
		p.on_values(number, 0, {0, self});
	}
	p.on_values(SYS_ioctl, 1, std::vector<std::uint32_t>(std::begin(ioctl_requests), std::end(ioctl_requests)));
	p.on_values(SYS_prctl, 0, std::vector<std::uint32_t>(std::begin(prctl_options), std::end(prctl_options)));
	p.give(refuse);
	return p.code;
}

// Landlock as the kernel documents it; the system's headers may be older than the kernel. The
// numbers are those of the common system-call table, which both architectures share.
constexpr long landlock_create_ruleset = 444;
constexpr long landlock_add_rule = 445;
constexpr long landlock_restrict_self = 446;
constexpr int landlock_rule_path_beneath = 1;
struct __attribute__((packed)) LandlockPathBeneath {
	std::uint64_t allowed_access;
	std::int32_t parent_fd;
};
constexpr std::uint64_t landlock_read_file = 1u << 2;
constexpr std::uint64_t landlock_read_dir = 1u << 3;
constexpr std::uint32_t landlock_version = 1;
struct LandlockRuleset {
	std::uint64_t handled_access_fs;
	std::uint64_t handled_access_net;
	std::uint64_t scoped;
};
// Executing, and every right that writes, makes, removes or links a file: handled with no rule that
// grants them, so refused everywhere. Reading is handled too, and granted by the rules below.
constexpr std::uint64_t landlock_fs_writes = (1u << 0) | (1u << 1) | (1u << 4) | (1u << 5) | (1u << 6) | (1u << 7) |
                                             (1u << 8) | (1u << 9) | (1u << 10) | (1u << 11) | (1u << 12);
constexpr std::uint64_t landlock_fs_refer = 1u << 13;    // from version 2
constexpr std::uint64_t landlock_fs_truncate = 1u << 14; // from version 3
constexpr std::uint64_t landlock_net_tcp = 3;            // bind and connect, from version 4
constexpr std::uint64_t landlock_scopes = 3;             // abstract sockets and signals, from version 6

std::string failure(const char *step) {
	return std::string(step) + ": " + std::strerror(errno);
}

std::optional<std::string> set_limit(int resource, rlim_t soft, rlim_t hard, const char *step) {
	struct rlimit limit{soft, hard};
	if (setrlimit(resource, &limit) != 0) {
		return failure(step);
	}
	return std::nullopt;
}

std::optional<std::string> limit_cpu(std::uint64_t seconds) {
	// RLIMIT_CPU counts the whole life of the process: the budget starts from what it used so far.
	struct rusage usage{};
	if (getrusage(RUSAGE_SELF, &usage) != 0) {
		return failure("getrusage");
	}
	struct rlimit current{};
	if (getrlimit(RLIMIT_CPU, &current) != 0) {
		return failure("getrlimit(RLIMIT_CPU)");
	}
	auto used = static_cast<rlim_t>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + 1);
	rlim_t soft = used + static_cast<rlim_t>(seconds);
	// The soft limit sends SIGXCPU; one second later the hard limit ends the process.
	rlim_t hard = soft + 1;
	if (current.rlim_max != RLIM_INFINITY && hard > current.rlim_max) {
		hard = current.rlim_max;
		soft = hard;
	}
	return set_limit(RLIMIT_CPU, soft, hard, "setrlimit(RLIMIT_CPU)");
}

// Reading stays allowed beneath `path` (a directory, or a file).
bool allow_reading(long ruleset, const char *path) {
	int fd = open(path, O_PATH | O_CLOEXEC);
	if (fd < 0) {
		return false;
	}
	struct stat info{};
	bool made = false;
	if (fstat(fd, &info) == 0) {
		LandlockPathBeneath rule{landlock_read_file | (S_ISDIR(info.st_mode) ? landlock_read_dir : 0), fd};
		made = syscall(landlock_add_rule, ruleset, landlock_rule_path_beneath, &rule, 0) == 0;
	}
	close(fd);
	return made;
}

// Reading is allowed everywhere but under /proc, where only the process's own entry stays: the
// entries of other processes (their environment, maps, open files) are not read through paths.
void allow_reading_all_but_other_processes(long ruleset) {
	if (DIR *root = opendir("/")) {
		while (struct dirent *entry = readdir(root)) {
			std::string name = entry->d_name;
			if (name != "." && name != ".." && name != "proc") {
				allow_reading(ruleset, ("/" + name).c_str());
			}
		}
		closedir(root);
	}
	allow_reading(ruleset, "/proc/self");
}

std::optional<std::string> enter_landlock_domain(int version) {
	LandlockRuleset ruleset{landlock_fs_writes | landlock_read_file | landlock_read_dir, 0, 0};
	size_t size = sizeof(std::uint64_t);
	if (version >= 2) {
		ruleset.handled_access_fs |= landlock_fs_refer;
	}
	if (version >= 3) {
		ruleset.handled_access_fs |= landlock_fs_truncate;
	}
	if (version >= 4) {
		ruleset.handled_access_net = landlock_net_tcp;
		size = 2 * sizeof(std::uint64_t);
	}
	if (version >= 6) {
		ruleset.scoped = landlock_scopes;
		size = sizeof(ruleset);
	}
	long fd = syscall(landlock_create_ruleset, &ruleset, size, 0);
	if (fd < 0) {
		return failure("landlock_create_ruleset");
	}
	allow_reading_all_but_other_processes(fd);
	long entered = syscall(landlock_restrict_self, fd, 0);
	int saved = errno;
	close(static_cast<int>(fd));
	if (entered != 0) {
		errno = saved;
		return failure("landlock_restrict_self");
	}
	return std::nullopt;
}

} // namespace

int landlock_version_available() {
	long version = syscall(landlock_create_ruleset, nullptr, 0, landlock_version);
	return version < 0 ? 0 : static_cast<int>(version);
}

std::optional<std::string> confine_process(const ConfinementLimits &limits) {
	if (limits.address_space_bytes) {
		auto bytes = static_cast<rlim_t>(*limits.address_space_bytes);
		if (auto failed = set_limit(RLIMIT_AS, bytes, bytes, "setrlimit(RLIMIT_AS)")) {
			return failed;
		}
	}
	if (limits.cpu_seconds) {
		if (auto failed = limit_cpu(*limits.cpu_seconds)) {
			return failed;
		}
	}
	if (auto failed = set_limit(RLIMIT_CORE, 0, 0, "setrlimit(RLIMIT_CORE)")) {
		return failed;
	}
	if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
		return failure("prctl(PR_SET_NO_NEW_PRIVS)");
	}
	// A Landlock domain, where the kernel has one: beside refusing writes, the kernel then refuses
	// this thread, and the threads it starts, ptrace-class access to any process outside the domain
	// (reading /proc/<pid>/mem among them), which no system-call filter can tell from a plain read.
	if (int version = landlock_version_available(); version > 0) {
		if (auto failed = enter_landlock_domain(version)) {
			return failed;
		}
	}
	std::vector<sock_filter> code = child_filter();
	struct sock_fprog program{static_cast<unsigned short>(code.size()), code.data()};
	// TSYNC puts the filter on every thread, the database's workers included, or on none.
	long synced = syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_TSYNC, &program);
	if (synced < 0) {
		return failure("seccomp(SECCOMP_SET_MODE_FILTER)");
	}
	if (synced > 0) {
		return "seccomp(SECCOMP_SET_MODE_FILTER): thread " + std::to_string(synced) + " could not take the filter";
	}
	return std::nullopt;
}

#else

std::optional<std::string> confine_process(const ConfinementLimits &) {
	return std::string("isolated execution confines its child with Linux's seccomp filter and resource limits, "
	                   "which this platform does not have");
}

int landlock_version_available() {
	return 0;
}

#endif

} // namespace kelvo
