#include <iostream>

#include "app/application.h"
#include "fido/fido_provider.h"
#include "fido/fido_wrapper.h"
#include "ui/stream_interactor.h"

int main()
{
    // The whole dialogue runs inside start(): every state fires the event that
    // leads on, until a state fires none.
    Application<StreamInteractor<&std::cin, &std::cout>, FidoProvider> machine;
    const Fido::FidoWrapper libraries;
    machine.start();
    machine.stop();
    return 0;
}
