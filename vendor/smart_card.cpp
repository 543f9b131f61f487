#include "vendor/smart_card.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <future>
#include <mutex>
#include <thread>
#include <utility>

#include "common/debug_print.h"

namespace {

// An ATR has at most 33 bytes.
constexpr DWORD atrCapacity = 33;

std::optional<SCARD_IO_REQUEST> protocolControlFor(DWORD activeProtocol) noexcept
{
    switch (activeProtocol) {
    case SCARD_PROTOCOL_T0:
        return *SCARD_PCI_T0;
    case SCARD_PROTOCOL_T1:
        return *SCARD_PCI_T1;
    default:
        return std::nullopt;
    }
}

// What the connecting thread hands over: a context and a card connected in
// it, or the call that failed and why.
struct Connection {
    const char* failedCall = nullptr;
    LONG result = SCARD_S_SUCCESS;
    SCARDCONTEXT context = 0;
    SCARDHANDLE card = 0;
    DWORD protocol = 0;

    void release() const noexcept
    {
        if (failedCall != nullptr)
            return;
        SCardDisconnect(card, SCARD_LEAVE_CARD);
        SCardReleaseContext(context);
    }
};

Connection establishAndConnect(const std::string& readerName) noexcept
{
    Connection connection;
    connection.result = SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &connection.context);
    if (connection.result != SCARD_S_SUCCESS) {
        connection.failedCall = "SCardEstablishContext";
        return connection;
    }
    connection.result = SCardConnect(connection.context, readerName.c_str(), SCARD_SHARE_SHARED,
                                     SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, &connection.card, &connection.protocol);
    if (connection.result != SCARD_S_SUCCESS) {
        connection.failedCall = "SCardConnect";
        SCardReleaseContext(connection.context);
    }
    return connection;
}

// A connection being made on a thread of its own. pcscd holds SCardConnect
// back for as long as another client keeps the reader in a transaction, and
// the call cannot be interrupted: a caller that stops waiting leaves the
// thread behind, and the thread releases whatever it gets in the end.
struct PendingConnection {
    std::mutex mutex;
    std::condition_variable finished;
    std::optional<Connection> connection;
    bool abandoned = false;

    void complete(const Connection& made)
    {
        const std::lock_guard<std::mutex> lock(mutex);
        if (abandoned) {
            made.release();
            return;
        }
        connection = made;
        finished.notify_one();
    }
};

Connection connectWithin(const std::string& readerName, std::chrono::milliseconds limit)
{
    const auto pending = std::make_shared<PendingConnection>();
    std::thread connector([pending, readerName] { pending->complete(establishAndConnect(readerName)); });
    std::unique_lock<std::mutex> lock(pending->mutex);
    if (!pending->finished.wait_for(lock, limit, [&] { return pending->connection.has_value(); })) {
        pending->abandoned = true;
        lock.unlock();
        connector.detach();
        return Connection{"SCardConnect", SCARD_E_TIMEOUT};
    }
    const Connection connection = *pending->connection;
    lock.unlock();
    connector.join();
    return connection;
}

} // namespace

PcscError::PcscError(const char* call, LONG result)
    : std::runtime_error(call)
    , result_(result)
{
    traceFailure(call, ": ", pcsc_stringify_error(result));
}

PcscContext::PcscContext()
{
    if (const LONG result = SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &context_);
        result != SCARD_S_SUCCESS)
        throw PcscError("SCardEstablishContext", result);
}

PcscContext::~PcscContext()
{
    SCardReleaseContext(context_);
}

std::vector<std::string> PcscContext::listReaders() const
{
    DWORD length = 0;
    if (const LONG result = SCardListReaders(context_, nullptr, nullptr, &length); result != SCARD_S_SUCCESS)
        throw PcscError("SCardListReaders", result);
    if (length == 0)
        throw PcscError("SCardListReaders", SCARD_E_NO_READERS_AVAILABLE);
    std::vector<char> names(length, '\0');
    if (const LONG result = SCardListReaders(context_, nullptr, names.data(), &length); result != SCARD_S_SUCCESS)
        throw PcscError("SCardListReaders", result);
    return splitReaderNames(names.data(), std::min<std::size_t>(length, names.size()));
}

std::vector<std::string> splitReaderNames(const char* names, std::size_t length)
{
    std::vector<std::string> readers;
    for (std::size_t offset = 0; offset < length;) {
        const std::size_t nameLength = ::strnlen(names + offset, length - offset);
        if (nameLength == 0)
            break;
        readers.emplace_back(names + offset, nameLength);
        offset += nameLength + 1;
    }
    return readers;
}

std::vector<std::string> listPcscReaders()
{
    try {
        return PcscContext().listReaders();
    } catch (const PcscError&) {
        return {};
    }
}

std::unique_ptr<SmartCard> SmartCard::connect(std::string_view readerName)
{
    const Connection connection = connectWithin(std::string(readerName), readerWaitLimit);
    if (connection.failedCall != nullptr)
        throw PcscError(connection.failedCall, connection.result);
    const std::optional<SCARD_IO_REQUEST> sendPci = protocolControlFor(connection.protocol);
    if (!sendPci) {
        connection.release();
        throw PcscError("bad protocol", SCARD_E_PROTO_MISMATCH);
    }
    return std::make_unique<SmartCard>(ConnectKey(), connection.context, connection.card, *sendPci,
                                       std::string(readerName));
}

SmartCard::SmartCard(ConnectKey, SCARDCONTEXT context, SCARDHANDLE card, SCARD_IO_REQUEST sendPci,
                     std::string readerName) noexcept
    : context_(context)
    , card_(card)
    , sendPci_(sendPci)
    , readerName_(std::move(readerName))
{
}

SmartCard::~SmartCard()
{
    if (connected_)
        SCardDisconnect(card_, SCARD_LEAVE_CARD);
    SCardReleaseContext(context_);
}

std::optional<std::size_t> SmartCard::transmit(const unsigned char* command, std::size_t commandLength,
                                               unsigned char* reply, std::size_t replyCapacity) noexcept
{
    if (!connected_)
        return std::nullopt;
    DWORD replyLength = static_cast<DWORD>(replyCapacity);
    if (const LONG result = SCardTransmit(card_, &sendPci_, command, static_cast<DWORD>(commandLength), nullptr,
                                          reply, &replyLength);
        result != SCARD_S_SUCCESS) {
        traceFailure("SCardTransmit: ", pcsc_stringify_error(result));
        return std::nullopt;
    }
    return replyLength;
}

bool SmartCard::hold() noexcept
{
    if (!connected_)
        return false;
    try {
        // pcsc-lite polls the service for as long as another client holds the
        // card; closing the connection is what ends the poll.
        std::future<LONG> attempt =
            std::async(std::launch::async, [card = card_] { return SCardBeginTransaction(card); });
        if (attempt.wait_for(readerWaitLimit) == std::future_status::ready) {
            const LONG result = attempt.get();
            if (result != SCARD_S_SUCCESS)
                traceFailure("SCardBeginTransaction: ", pcsc_stringify_error(result));
            return result == SCARD_S_SUCCESS;
        }
        traceFailure("SCardBeginTransaction: another client keeps the reader");
        SCardDisconnect(card_, SCARD_LEAVE_CARD);
        connected_ = false;
        attempt.wait();
        return false;
    } catch (const std::exception&) { // no thread to wait on
        return false;
    }
}

void SmartCard::release() noexcept
{
    if (connected_)
        SCardEndTransaction(card_, SCARD_LEAVE_CARD);
}

std::vector<unsigned char> SmartCard::atr() const
{
    std::vector<unsigned char> atr(atrCapacity, 0);
    DWORD atrLength = atrCapacity;
    DWORD state = 0;
    DWORD protocol = 0;
    if (const LONG result = SCardStatus(card_, nullptr, nullptr, &state, &protocol, atr.data(), &atrLength);
        result != SCARD_S_SUCCESS)
        throw PcscError("SCardStatus", result);
    atr.resize(std::min<DWORD>(atrLength, atrCapacity));
    return atr;
}
