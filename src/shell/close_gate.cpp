/*
 * Keeps two flags, whether the page can be asked and whether a close is under way, and decides
 * each close request from them.
 */
#include "shell/close_gate.h"

namespace shell {

void CloseGate::LoadStarted() {
    page_there_ = false;
}

void CloseGate::LoadFinished(bool embedded_page) {
    page_there_ = embedded_page;
}

void CloseGate::PageGone() {
    page_there_ = false;
}

bool CloseGate::Allow(const std::function<bool()>& refuse) {
    if (closing_) return true;
    if (page_there_ && refuse && refuse()) return false;
    closing_ = true;
    return true;
}

}  // namespace shell
