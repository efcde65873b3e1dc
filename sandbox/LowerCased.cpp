/*
 * Lower-cases each byte through std::tolower, cast to unsigned char so bytes above 127 stay valid.
 */
#include <sandbox/LowerCased.h>

#include <cctype>

namespace telvo::sandbox {

std::string lowerCased(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

}  // namespace telvo::sandbox
