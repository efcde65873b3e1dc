#include <gmock/gmock.h>

#include "support/ProcessGuard.h"

int main(int argc, char** argv) {
  testing::InitGoogleMock(&argc, argv);
  // Before any test: it moves HOME and XDG_CONFIG_HOME away from the runner's own folders.
  testing::UnitTest::GetInstance()->listeners().Append(new telvo::test::ProcessGuard());
  return RUN_ALL_TESTS();
}
