// Checks of the machine scanner that are not built yet: they find nothing, so the scan
// runs them in their place without reporting anything for them.
#include "scan/system.h"

namespace qv::scan {

MachineFindings System::CheckRAT() { return {}; }
MachineFindings System::CheckCredentials(bool) { return {}; }
MachineFindings System::CheckEditorInjection() { return {}; }
MachineFindings System::CheckHosts() { return {}; }
MachineFindings System::CheckPortableRuntime() { return {}; }

bool System::nodeREPLProc(const platform::Proc&) const { return false; }
MachineFindings System::checkHiddenNode(const std::vector<platform::Proc>&,
                                        const std::vector<platform::Proc>&) {
  return {};
}
MachineFindings System::takePendingSources() { return {}; }

}  // namespace qv::scan
