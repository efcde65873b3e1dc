/*
 * Gives one test its own settings folder. The constructor points XDG_CONFIG_HOME at a fresh
 * temporary folder and installs a new standard store on the settings file there. The destructor
 * undoes both and deletes the folder.
 */
#include <support/TempDefaults.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace telvo::test {

TempDefaults::TempDefaults() {
  std::string pattern = (std::filesystem::temp_directory_path() / "telvo-defaults-XXXXXX").string();
  // mkdtemp fills in the XXXXXX in place, so pattern then holds the name of the folder it created.
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed for " + pattern);
  folder_ = pattern;
  if (const char* previous = std::getenv("XDG_CONFIG_HOME")) previousConfigHome_ = previous;
  ::setenv("XDG_CONFIG_HOME", folder_.c_str(), 1);
  // Read only after setenv, so the path lies inside the new folder.
  filePath_ = platform::UserDefaults::standardFilePath().value();
  reopen();
}

TempDefaults::~TempDefaults() {
  platform::UserDefaults::setStandard(nullptr);
  if (previousConfigHome_) {
    ::setenv("XDG_CONFIG_HOME", previousConfigHome_->c_str(), 1);
  } else {
    ::unsetenv("XDG_CONFIG_HOME");
  }
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ignored;
  std::filesystem::remove_all(folder_, ignored);
}

std::shared_ptr<platform::UserDefaults> TempDefaults::store() const { return platform::UserDefaults::standard(); }

std::shared_ptr<platform::UserDefaults> TempDefaults::reopen() {
  auto store = std::make_shared<platform::UserDefaults>(filePath_);
  platform::UserDefaults::setStandard(store);
  return store;
}

std::optional<std::string> TempDefaults::readFile() const {
  std::ifstream in(filePath_, std::ios::binary);
  // A missing or unopenable file gives nullopt rather than an empty string.
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void TempDefaults::writeFile(std::string_view contents) const {
  std::filesystem::create_directories(filePath_.parent_path());
  std::ofstream out(filePath_, std::ios::binary | std::ios::trunc);
  out.write(contents.data(), static_cast<std::streamsize>(contents.size()));
  // flush reports any failed write, since the write call itself goes unchecked.
  if (!out.flush()) throw std::runtime_error("cannot write " + filePath_.string());
}

}  // namespace telvo::test
