/*
 * Hands a job on the caller's stack to a new POSIX thread and joins it, so the job carries the
 * callable in and any exception out.
 */
#include "vesk/common/deep_stack.hpp"

#include "vesk/common/error.hpp"

#include <exception>
#include <pthread.h>
#include <string>

namespace vesk {

namespace {

struct Job {
	const std::function<void()> *work;
	std::exception_ptr error;
};

void *run_job(void *arg) {
	auto *job = static_cast<Job *>(arg);
	try {
		(*job->work)();
	} catch (...) {
		// An exception leaving a thread's start function would end the process, so it is kept for
		// the caller.
		job->error = std::current_exception();
	}
	return nullptr;
}

} // namespace

void run_on_deep_stack(const std::function<void()> &work, size_t bytes) {
	Job job{&work, nullptr};
	pthread_attr_t attr;
	if (pthread_attr_init(&attr) != 0) {
		throw EngineError("vesk: could not prepare a thread for a deeply nested text");
	}
	// A size the system rejects skips creation and reaches the same throw below.
	int rc = pthread_attr_setstacksize(&attr, bytes);
	pthread_t thread;
	if (rc == 0) {
		rc = pthread_create(&thread, &attr, run_job, &job);
	}
	pthread_attr_destroy(&attr);
	if (rc != 0) {
		throw EngineError("vesk: could not start a thread with a stack of " + std::to_string(bytes) +
		                  " bytes for a deeply nested text (error " + std::to_string(rc) + ")");
	}
	// The thread uses `job` and `work` by pointer, so this frame must outlive it.
	pthread_join(thread, nullptr);
	if (job.error) {
		std::rethrow_exception(job.error);
	}
}

} // namespace vesk
