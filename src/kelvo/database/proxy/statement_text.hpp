#pragma once
#include "kelvo/common/core/python.hpp"
#include "kelvo/database/proxy/sql_scan.hpp"

namespace kelvo {

// A Python text as the scanners read it (code points, as Python counts them), and back.
sql_scan::Text scan_text(nb::handle str);
nb::str py_text(sql_scan::TextView text);

// The same for the statement path, which reads every statement: kept on the stack when short.
class StatementChars {
public:
	explicit StatementChars(nb::handle str);
	StatementChars(const StatementChars &) = delete;
	StatementChars &operator=(const StatementChars &) = delete;
	sql_scan::TextView view() const {
		return {data_, size_};
	}

private:
	char32_t small_[128];
	sql_scan::Text large_;
	const char32_t *data_ = small_;
	size_t size_ = 0;
};

} // namespace kelvo
