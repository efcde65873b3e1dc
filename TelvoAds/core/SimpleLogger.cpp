/*
 * Writes diagnostic lines to the system log, checking the entry object's production flag at every
 * call; log() simply forwards to error().
 */
#include <TelvoAds/core/SimpleLogger.h>

#include <TelvoAds/core/Telvo.h>
#include <TelvoAds/platform/foundation/SystemLog.h>

namespace telvo {

SimpleLogger::SimpleLogger(std::string className) : className_(std::move(className)) {}

void SimpleLogger::error(std::string_view message) const {
  if (Telvo::instance()->isProduction()) return;
  std::string line;
  // 7 is the length of "Telvo::", and 1 is the blank.
  line.reserve(7 + className_.size() + 1 + message.size());
  line.append("Telvo::").append(className_).append(" ").append(message);
  platform::SystemLog::write(line);
}

void SimpleLogger::log(std::string_view message) const { error(message); }

}  // namespace telvo
