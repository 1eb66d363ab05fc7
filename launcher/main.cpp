// The app's process entry: everything but finding the engine and handing over is the
// engine's business.
#include <elf.h>
#include <link.h>

#include "EngineLoader.h"
#include "platform/app/Bundle.h"
#include "platform/base/Platform.h"

// The linker's symbol for this executable's own ELF header.
extern "C" const ElfW(Ehdr) __ehdr_start;

int main(int argc, char** argv) {
  auto mainBundle = trakelle::Platform::mainBundle();
  const std::string bundlePath = mainBundle ? mainBundle->bundlePath() : std::string(".");
  return trakelle::runLauncher(bundlePath, &__ehdr_start, argc, argv);
}
