// Collects the engine's log lines while in scope, then gives the log back to the default printer.
#pragma once

#include "kelvo/base.h"

#include <string>
#include <vector>

class LogCapture
{
public:
	LogCapture()
	{
		Lines().clear();
		kvSetLogFcn(&LogCapture::Capture);
	}
	~LogCapture() { kvSetLogFcn(kvDefaultLogFcn); }
	LogCapture(const LogCapture&) = delete;
	LogCapture& operator=(const LogCapture&) = delete;

	size_t Count() const { return Lines().size(); }
	// The latest line, or empty when none came.
	std::string Last() const { return Lines().empty() ? std::string() : Lines().back(); }

private:
	static std::vector<std::string>& Lines()
	{
		static std::vector<std::string> lines;
		return lines;
	}
	static void Capture(const char* message) { Lines().push_back(message); }
};
