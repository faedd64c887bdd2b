// Compiled only into the test build of the program (velloran-test-app): the process tests watch the
// running instance's lists through a file named by VELLORAN_TEST_DUMP. The shipped program has none
// of this.
#pragma once

#include "ui/instance_server.h"

class QWidget;

namespace velloran::test {

// With VELLORAN_TEST_DUMP set, the lists are written again after every hand-off, before the answer
// goes back to the sender.
void DumpListsAfterHandoffs(const QWidget& window, ui::InstanceServer::Target& target);

// With VELLORAN_TEST_DUMP set, writes the lists lstFiles and lstDirs of `window` and its counters
// stSrcCount and lblDirCount (replaced whole through a temporary file): for each list a line
// "<name> <entries> <counter text>\n", then its entries as code-page bytes, each followed by a zero
// byte; then "window <width> <height> <1 when mapped, else 0>\n".
void WriteListDump(const QWidget& window);

}  // namespace velloran::test
