#pragma once
// A forked child in which no thread can start: its user may hold one process, the child itself.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <system_error>
#include <thread>

namespace vesk_test {

// How the child ended.
enum class ChildEnd { Passed, Failed, NotLimited, Crashed };

// Runs `body` in the child; Crashed covers a signal (std::terminate's abort among them).
inline ChildEnd run_where_no_thread_starts(const std::function<bool()> &body) {
	const pid_t pid = fork();
	if (pid == 0) {
		if (getuid() == 0) {
			// The limit binds no process that may raise it: leave root for a user without processes.
			if (setgid(65534) != 0 || setuid(65534) != 0) {
				_exit(3);
			}
		}
		const rlimit one{1, 1};
		if (setrlimit(RLIMIT_NPROC, &one) != 0) {
			_exit(3);
		}
		try {
			std::thread probe([] {});
			probe.join();
			_exit(3);
		} catch (const std::system_error &) {
		}
		_exit(body() ? 0 : 1);
	}
	int status = 0;
	if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) {
		return ChildEnd::Crashed;
	}
	switch (WEXITSTATUS(status)) {
	case 0:
		return ChildEnd::Passed;
	case 3:
		return ChildEnd::NotLimited;
	default:
		return ChildEnd::Failed;
	}
}

} // namespace vesk_test
