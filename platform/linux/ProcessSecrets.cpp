/*
 * Narrows the process's core limit and its dumpable flag through two independent system calls.
 */
#include "platform/linux/ProcessSecrets.h"

#include <sys/prctl.h>
#include <sys/resource.h>

namespace platform::linux_backing {

void keepSecretsOutOfDumps() noexcept {
    const rlimit none{0, 0};
    (void)::setrlimit(RLIMIT_CORE, &none);
    (void)::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
}

}  // namespace platform::linux_backing
