// Run from outside the tree against the installed kit: it links, starts, and says which flavour of the headers
// it was compiled with. Reaches no network.
#include <TelvoAds/TelvoAds.h>

#include <iostream>

int main() {
  std::cout << "production: " << std::boolalpha << telvo::Telvo::instance()->isProduction() << '\n'
            << "code: " << telvo::TelvoErrorCodeToString(telvo::TelvoErrorCode::adNoFill) << '\n'
#if defined(TELVO_DEBUG_BUILD)
            << "thread checks: on\n";
#else
            << "thread checks: off\n";
#endif
}
