#include <iostream>

#include "app/application.h"
#include "app/memory_limit.h"
#include "fido/fido_provider.h"
#include "fido/fido_wrapper.h"
#include "ui/pin_memory_protection.h"
#include "ui/stream_interactor.h"

int main()
{
    // Before anything is read: the PINs typed are to stay in their wiping
    // strings, and no key is to make the process grow without bound.
    protectPinMemory();
    limitProcessMemory();
    // The whole dialogue runs inside start(): every state fires the event that
    // leads on, until a state fires none.
    Application<StreamInteractor<&std::cin, &std::cout>, FidoProvider> machine;
    const Fido::FidoWrapper libraries;
    machine.start();
    machine.stop();
    return 0;
}
