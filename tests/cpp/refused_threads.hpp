#pragma once
// For tests of the thread pools: the system refusing threads, as it does under a thread limit.
#include <pthread.h>

#include <cstddef>

// The system refuses every new thread while one lives: each thread's stack would be larger than
// any address space.
class RefusedThreads {
public:
	RefusedThreads() {
		pthread_getattr_default_np(&saved_);
		pthread_attr_t huge;
		pthread_attr_init(&huge);
		pthread_attr_setstacksize(&huge, size_t(1) << 62);
		pthread_setattr_default_np(&huge);
		pthread_attr_destroy(&huge);
	}
	~RefusedThreads() {
		pthread_setattr_default_np(&saved_);
		pthread_attr_destroy(&saved_);
	}

private:
	pthread_attr_t saved_;
};
