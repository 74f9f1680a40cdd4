#pragma once
// The process's standard input and output as a text console: whole lines in, bytes out.

#include <cstddef>
#include <functional>
#include <string>

namespace korva::os {

// Writes the bytes to standard output and flushes them.
void ConsoleWrite(const char* bytes, std::size_t n);

enum class ConsoleLine { Read, Stopped, End };
// Reads one line from standard input, without its LF, of any length. Bytes read past the
// line are kept for the next call (process-wide), so no input is lost. Waits until a line
// is complete; returns Stopped as soon as stop() is true (consuming nothing), also while
// another thread's read holds the input, and End at the end of input with nothing
// pending. A last line without LF is Read at the end.
ConsoleLine ConsoleReadLine(std::string& line, const std::function<bool()>& stop);

}  // namespace korva::os
