#include "kelvo/package/confinement.hpp"

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <vector>

#include <unistd.h>

#if defined(__linux__) && (defined(__x86_64__) || defined(__aarch64__))
#define KELVO_CONFINEMENT 1
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/resource.h>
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
constexpr std::uint32_t allow = SECCOMP_RET_ALLOW;
constexpr std::uint32_t end_process = SECCOMP_RET_KILL_PROCESS;

// Any of these makes an open write, create or truncate; O_TMPFILE needs O_WRONLY or O_RDWR.
constexpr std::uint32_t writing_open_flags = O_WRONLY | O_RDWR | O_CREAT | O_TRUNC | O_APPEND;

// Refused whatever their arguments: running a program, sockets, every call that creates, renames,
// removes or changes a file's metadata by path, the open calls whose flags a filter cannot read
// (openat2 keeps them behind a pointer, open_by_handle_at goes around paths), io_uring, whose
// queued requests no filter sees, tracing, and the signal calls that name no process of ours.
const long refused_calls[] = {
    SYS_execve,
    SYS_execveat,
    SYS_socket,
    SYS_socketpair,
#ifdef SYS_creat
    SYS_creat,
#endif
#ifdef SYS_openat2
    SYS_openat2,
#endif
    SYS_open_by_handle_at,
    SYS_truncate,
#ifdef SYS_mkdir
    SYS_mkdir,
#endif
    SYS_mkdirat,
#ifdef SYS_rmdir
    SYS_rmdir,
#endif
#ifdef SYS_unlink
    SYS_unlink,
#endif
    SYS_unlinkat,
#ifdef SYS_rename
    SYS_rename,
#endif
#ifdef SYS_renameat
    SYS_renameat,
#endif
    SYS_renameat2,
#ifdef SYS_link
    SYS_link,
#endif
    SYS_linkat,
#ifdef SYS_symlink
    SYS_symlink,
#endif
    SYS_symlinkat,
#ifdef SYS_mknod
    SYS_mknod,
#endif
    SYS_mknodat,
#ifdef SYS_chmod
    SYS_chmod,
#endif
    SYS_fchmodat,
#ifdef SYS_fchmodat2
    SYS_fchmodat2,
#endif
#ifdef SYS_chown
    SYS_chown,
#endif
#ifdef SYS_lchown
    SYS_lchown,
#endif
    SYS_fchownat,
#ifdef SYS_utime
    SYS_utime,
#endif
#ifdef SYS_utimes
    SYS_utimes,
#endif
#ifdef SYS_futimesat
    SYS_futimesat,
#endif
    SYS_utimensat,
    SYS_io_uring_setup,
    SYS_io_uring_enter,
    SYS_io_uring_register,
    SYS_ptrace,
    SYS_process_vm_readv,
    SYS_process_vm_writev,
    SYS_tkill,
    SYS_pidfd_send_signal,
};

// The open calls and the argument that holds their flags.
struct OpenCall {
	long number;
	int flags_argument;
};
const OpenCall open_calls[] = {
#ifdef SYS_open
    {SYS_open, 1},
#endif
    {SYS_openat, 2},
};

// Signal calls whose first argument is the target process: allowed for this process only.
const long signal_calls[] = {SYS_kill, SYS_tgkill, SYS_rt_sigqueueinfo, SYS_rt_tgsigqueueinfo};

constexpr std::uint32_t argument_low_word(int index) {
	// The int-typed arguments read here (flags, process ids) are the low half of the 64-bit slot.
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
	// With the call number loaded: for `number`, refuse when the argument's low word has any of
	// `bits` (`refuse_when_set`) or differs from `bits` (otherwise), allow it else. These blocks
	// end in a verdict, so they follow every plain test.
	void on_argument(long number, int argument, std::uint32_t bits, bool refuse_when_set) {
		jump(BPF_JEQ, static_cast<std::uint32_t>(number), 0, 4);
		load(argument_low_word(argument));
		if (refuse_when_set) {
			jump(BPF_JSET, bits, 0, 1);
		} else {
			jump(BPF_JEQ, bits, 1, 0);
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
	for (long number : refused_calls) {
		p.on_call(number, refuse);
	}
	for (const OpenCall &call : open_calls) {
		p.on_argument(call.number, call.flags_argument, writing_open_flags, true);
	}
	auto self = static_cast<std::uint32_t>(getpid());
	for (long number : signal_calls) {
		p.on_argument(number, 0, self, false);
	}
	p.give(allow);
	return p.code;
}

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

} // namespace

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

#endif

} // namespace kelvo
