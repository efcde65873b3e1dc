#pragma once

#include <string>

namespace telvo::sandbox {

/// `text` with its ASCII letters in lower case: header names, and values compared without regard to case.
std::string lowerCased(std::string text);

}  // namespace telvo::sandbox
