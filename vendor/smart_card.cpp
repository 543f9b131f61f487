#include "vendor/smart_card.h"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <iomanip>
#include <mutex>
#include <sstream>
#include <set>
#include <system_error>
#include <utility>

#include "common/background_thread.h"
#include "common/backoff.h"
#include "common/debug_print.h"
#include "common/memory_wipe.h"

namespace {

// An ATR has at most 33 bytes.
constexpr DWORD atrCapacity = 33;
// A short command APDU: header, Lc, up to 255 data bytes, Le.
constexpr std::size_t maxCommandLength = 4 + 1 + 255 + 1;
// A short response APDU: up to 256 data bytes and the status word.
constexpr std::size_t maxReplyLength = 256 + 2;

// A transaction begun this much later than asked for waited for another
// program's; the trace says so.
constexpr std::chrono::milliseconds noticeableWait{100};

// Ending a transaction or a connection asks nothing of the card; the service
// answers at once unless it is stuck behind a call that never returned.
constexpr std::chrono::milliseconds releaseLimit{1000};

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

// The readers on which a call of this process is still under way in the
// service although its caller has stopped waiting. Another connection to such
// a reader would only queue behind that call, on one more thread: it waits
// for that call to return instead, no longer than its own deadline. Shared by
// every connection and by the threads that outlive them, so it lives as long
// as the last of them.
class ReadersInUse {
public:
    static std::shared_ptr<ReadersInUse> instance()
    {
        static const std::shared_ptr<ReadersInUse> readers = std::make_shared<ReadersInUse>();
        return readers;
    }

    void add(const std::string& readerName)
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        readers_.insert(readerName);
    }

    void remove(const std::string& readerName)
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        if (const auto found = readers_.find(readerName); found != readers_.end())
            readers_.erase(found);
        freed_.notify_all();
    }

    // False when a call on `readerName` is still under way at `deadline`.
    bool waitUntilFree(const std::string& readerName, const Deadline& deadline)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        return freed_.wait_until(lock, deadline.end(), [&] { return readers_.count(readerName) == 0; });
    }

private:
    std::mutex mutex_;
    std::condition_variable freed_;
    std::multiset<std::string> readers_;
};

// One exchange with a card, for the trace: the command's header and length,
// the reply's length and status word; never the data, which may carry a
// credential-management command's parameters.
void traceApdu(const std::string& reader, const unsigned char* command, std::size_t commandLength,
               const unsigned char* reply, std::size_t replyLength)
{
    if (!isTraceOn() || commandLength < 4)
        return;
    std::ostringstream header;
    header << std::hex << std::setfill('0');
    for (std::size_t i = 0; i < 4; ++i)
        header << (i == 0 ? "" : " ") << std::setw(2) << static_cast<unsigned>(command[i]);
    std::ostringstream status;
    if (replyLength >= 2)
        status << std::hex << std::setfill('0') << std::setw(4)
               << (reply[replyLength - 2] << 8 | reply[replyLength - 1]);
    traceLine(reader, ": APDU ", header.str(), ", ", commandLength, " bytes -> ", replyLength, " bytes, status word ",
              replyLength >= 2 ? status.str() : "none");
}

} // namespace

// The PC/SC handles of one connection, and the thread that makes every call
// on them. The caller and the thread meet under `mutex_`: the caller posts one
// request at a time and waits for it until its deadline; the thread performs
// it with the buffers here, which outlive a caller that gave up.
class CardConnection : public std::enable_shared_from_this<CardConnection> {
public:
    enum class Request { None, Connect, Hold, Release, Transmit, Status, Close };

    explicit CardConnection(std::string readerName)
        : readerName_(std::move(readerName))
        , readersInUse_(ReadersInUse::instance())
    {
    }

    ~CardConnection()
    {
        wipeMemory(command_.data(), command_.size());
        wipeMemory(reply_.data(), reply_.size());
    }

    CardConnection(const CardConnection&) = delete;
    CardConnection& operator=(const CardConnection&) = delete;

    const std::string& readerName() const noexcept { return readerName_; }

    // Starts the thread. False when no thread can be made.
    bool startThread()
    {
        try {
            // The thread owns a reference to this connection from here on.
            BackgroundThread([self = shared_from_this()] { self->serve(); }).detach();
            return true;
        } catch (const std::system_error&) {
            return false;
        }
    }

    // Has the thread perform `request` and waits for it until `deadline`.
    // The service's result, or nothing when the connection is lost (now,
    // because the deadline passed, or before) or the deadline had passed.
    std::optional<LONG> perform(Request request, const Deadline& deadline)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        return performLocked(lock, request, deadline);
    }

    // Transmits `command`, which must fit a short APDU. The result as above.
    std::optional<LONG> transmit(const unsigned char* command, std::size_t length, const Deadline& deadline)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        if (length > command_.size() || !usable())
            return std::nullopt;
        std::copy_n(command, length, command_.begin());
        commandLength_ = length;
        return performLocked(lock, Request::Transmit, deadline);
    }

    // Moves the last reply into `reply`; its length, or nothing when it does
    // not fit. The connection's copy is wiped either way.
    std::optional<std::size_t> takeReply(unsigned char* reply, std::size_t capacity)
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        const std::size_t length = replyLength_;
        const bool fits = length <= capacity && usable();
        if (fits)
            std::copy_n(reply_.begin(), length, reply);
        wipeMemory(reply_.data(), length);
        replyLength_ = 0;
        return fits ? std::optional<std::size_t>(length) : std::nullopt;
    }

    std::vector<unsigned char> atr() const
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        return std::vector<unsigned char>(atr_.begin(), atr_.begin() + atrLength_);
    }

    const char* failedCall() const
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        return failedCall_;
    }

    std::optional<SCARD_IO_REQUEST> protocolControl() const
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        return sendPci_;
    }

    // The owner has gone: the connection is closed now, or, when a call is
    // still under way, by the thread once that call returns.
    void abandon()
    {
        std::unique_lock<std::mutex> lock(mutex_);
        ownerGone_ = true;
        if (!usable()) {
            changed_.notify_all();
            return;
        }
        static_cast<void>(performLocked(lock, Request::Close, Deadline(releaseLimit)));
    }

private:
    bool usable() const noexcept { return !lost_ && !closed_; }

    std::optional<LONG> performLocked(std::unique_lock<std::mutex>& lock, Request request, const Deadline& deadline)
    {
        if (!usable() || deadline.hasPassed())
            return std::nullopt;
        pending_ = request;
        changed_.notify_all();
        if (!changed_.wait_until(lock, deadline.end(), [this] { return pending_ == Request::None; })) {
            lost_ = true;
            readersInUse_->add(readerName_);
            return std::nullopt;
        }
        return result_;
    }

    // Performs the requests as they come, until the connection is closed.
    void serve()
    {
        std::unique_lock<std::mutex> lock(mutex_);
        while (!closed_) {
            changed_.wait(lock, [this] { return pending_ != Request::None || (ownerGone_ && lost_); });
            // Without a request, a call given up on has returned and its
            // owner has gone: nothing is left to do but close.
            const Request request = pending_ != Request::None ? pending_ : Request::Close;
            lock.unlock();
            const LONG result = call(request);
            lock.lock();
            result_ = result;
            pending_ = Request::None;
            closed_ = request == Request::Close;
            changed_.notify_all();
        }
        if (lost_)
            readersInUse_->remove(readerName_);
    }

    // One PC/SC call, on the connection's thread. The buffers and handles it
    // uses are the thread's alone while a request is pending.
    LONG call(Request request) noexcept
    {
        switch (request) {
        case Request::Connect:
            return connect();
        case Request::Hold:
            return SCardBeginTransaction(card_);
        case Request::Release:
            return SCardEndTransaction(card_, SCARD_LEAVE_CARD);
        case Request::Transmit: {
            DWORD replyLength = static_cast<DWORD>(reply_.size());
            const LONG result = SCardTransmit(card_, &*sendPci_, command_.data(), static_cast<DWORD>(commandLength_),
                                              nullptr, reply_.data(), &replyLength);
            wipeMemory(command_.data(), commandLength_);
            replyLength_ = result == SCARD_S_SUCCESS ? std::min<std::size_t>(replyLength, reply_.size()) : 0;
            return result;
        }
        case Request::Status: {
            DWORD atrLength = atrCapacity;
            DWORD state = 0;
            DWORD protocol = 0;
            const LONG result = SCardStatus(card_, nullptr, nullptr, &state, &protocol, atr_.data(), &atrLength);
            atrLength_ = result == SCARD_S_SUCCESS ? std::min<DWORD>(atrLength, atrCapacity) : 0;
            return result;
        }
        case Request::Close:
            if (connected_)
                SCardDisconnect(card_, SCARD_LEAVE_CARD);
            if (contextEstablished_)
                SCardReleaseContext(context_);
            connected_ = false;
            contextEstablished_ = false;
            return SCARD_S_SUCCESS;
        case Request::None:
            break;
        }
        return SCARD_E_INVALID_PARAMETER;
    }

    // May be asked again after a refusal: the context stays.
    LONG connect() noexcept
    {
        if (!contextEstablished_) {
            if (const LONG result = SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &context_);
                result != SCARD_S_SUCCESS) {
                failedCall_ = "SCardEstablishContext";
                return result;
            }
            contextEstablished_ = true;
        }
        DWORD protocol = 0;
        if (const LONG result = SCardConnect(context_, readerName_.c_str(), SCARD_SHARE_SHARED,
                                             SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, &card_, &protocol);
            result != SCARD_S_SUCCESS)
            return result;
        connected_ = true;
        sendPci_ = protocolControlFor(protocol);
        return SCARD_S_SUCCESS;
    }

    const std::string readerName_;
    const std::shared_ptr<ReadersInUse> readersInUse_;

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    Request pending_ = Request::None;
    LONG result_ = SCARD_S_SUCCESS;
    bool lost_ = false;
    bool ownerGone_ = false;
    bool closed_ = false;

    // The thread's, while a request is pending.
    SCARDCONTEXT context_ = 0;
    SCARDHANDLE card_ = 0;
    bool contextEstablished_ = false;
    bool connected_ = false;
    const char* failedCall_ = "SCardConnect";
    std::optional<SCARD_IO_REQUEST> sendPci_;
    std::array<unsigned char, maxCommandLength> command_;
    std::size_t commandLength_ = 0;
    std::array<unsigned char, maxReplyLength> reply_;
    std::size_t replyLength_ = 0;
    std::array<unsigned char, atrCapacity> atr_;
    std::size_t atrLength_ = 0;
};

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

std::vector<PcscReaderCard> listPcscReaderCards()
{
    try {
        const PcscContext context;
        const std::vector<std::string> readers = context.listReaders();
        std::vector<SCARD_READERSTATE> states(readers.size());
        for (std::size_t i = 0; i < readers.size(); ++i) {
            states[i].szReader = readers[i].c_str();
            states[i].dwCurrentState = SCARD_STATE_UNAWARE;
        }
        // Unaware of every state, the service answers at once with what it knows.
        if (const LONG result =
                SCardGetStatusChange(context.get(), 0, states.data(), static_cast<DWORD>(states.size()));
            result != SCARD_S_SUCCESS)
            throw PcscError("SCardGetStatusChange", result);
        std::vector<PcscReaderCard> cards;
        for (std::size_t i = 0; i < readers.size(); ++i) {
            PcscReaderCard& card = cards.emplace_back(PcscReaderCard{readers[i], {}});
            if ((states[i].dwEventState & SCARD_STATE_PRESENT) != 0)
                card.atr.assign(states[i].rgbAtr, states[i].rgbAtr + std::min<DWORD>(states[i].cbAtr, atrCapacity));
        }
        return cards;
    } catch (const PcscError&) {
        return {};
    }
}

std::unique_ptr<SmartCard> SmartCard::connect(std::string_view readerName, const Deadline& deadline)
{
    auto connection = std::make_shared<CardConnection>(std::string(readerName));
    if (!ReadersInUse::instance()->waitUntilFree(connection->readerName(), deadline)) {
        traceFailure("SCardConnect ", readerName, ": an earlier call on this reader has not returned");
        throw PcscError("SCardConnect", SCARD_E_TIMEOUT);
    }
    if (!connection->startThread())
        throw PcscError("SCardConnect", SCARD_E_NO_MEMORY);
    // From here on the card's destructor closes the connection, or leaves it
    // to the thread.
    auto card = std::make_unique<SmartCard>(connection);
    // Another program connected to the reader exclusively (GnuPG's scdaemon
    // keeps its readers so; pollers hold one for a moment): connect again
    // once it may have let go, until the deadline.
    Backoff backoff(std::string(readerName), deadline);
    std::optional<LONG> result;
    do
        result = connection->perform(CardConnection::Request::Connect, deadline);
    while (result == SCARD_E_SHARING_VIOLATION &&
           backoff.pause("another program holds the reader exclusively (sharing violation)"));
    if (!result)
        throw PcscError("SCardConnect", SCARD_E_TIMEOUT);
    if (*result != SCARD_S_SUCCESS)
        throw PcscError(connection->failedCall(), *result);
    if (!connection->protocolControl())
        throw PcscError("bad protocol", SCARD_E_PROTO_MISMATCH);
    return card;
}

SmartCard::SmartCard(std::shared_ptr<CardConnection> connection) noexcept
    : connection_(std::move(connection))
{
}

SmartCard::~SmartCard()
{
    connection_->abandon();
}

std::optional<std::size_t> SmartCard::transmit(const unsigned char* command, std::size_t commandLength,
                                               unsigned char* reply, std::size_t replyCapacity,
                                               const Deadline& deadline) noexcept
{
    const std::optional<LONG> result = connection_->transmit(command, commandLength, deadline);
    const std::string& reader = connection_->readerName();
    if (!result) {
        traceFailure("SCardTransmit ", reader, ": no answer in time, or the connection was given up");
        return std::nullopt;
    }
    if (*result != SCARD_S_SUCCESS) {
        traceFailure("SCardTransmit ", reader, ": ", pcsc_stringify_error(*result));
        return std::nullopt;
    }
    const std::optional<std::size_t> replyLength = connection_->takeReply(reply, replyCapacity);
    if (!replyLength) {
        traceFailure("SCardTransmit ", reader, ": a reply of more than the ", replyCapacity, " bytes kept for it");
        return std::nullopt;
    }
    traceApdu(reader, command, commandLength, reply, *replyLength);
    return replyLength;
}

bool SmartCard::hold(const Deadline& deadline) noexcept
{
    // pcsc-lite waits while another program keeps the card in a transaction.
    const auto start = std::chrono::steady_clock::now();
    const std::optional<LONG> result = connection_->perform(CardConnection::Request::Hold, deadline);
    const auto waited =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    if (!result) {
        traceFailure("SCardBeginTransaction ", connection_->readerName(),
                     ": another program kept the card in a transaction until the deadline, ", waited, " ms");
        return false;
    }
    if (waited >= noticeableWait.count())
        traceLine(connection_->readerName(), ": waited ", waited,
                  " ms for the card, which another program kept in a transaction");
    if (*result != SCARD_S_SUCCESS)
        traceFailure("SCardBeginTransaction: ", pcsc_stringify_error(*result));
    return *result == SCARD_S_SUCCESS;
}

void SmartCard::release() noexcept
{
    static_cast<void>(connection_->perform(CardConnection::Request::Release, Deadline(releaseLimit)));
}

std::vector<unsigned char> SmartCard::atr(const Deadline& deadline) const
{
    const std::optional<LONG> result = connection_->perform(CardConnection::Request::Status, deadline);
    if (!result)
        throw PcscError("SCardStatus", SCARD_E_TIMEOUT);
    if (*result != SCARD_S_SUCCESS)
        throw PcscError("SCardStatus", *result);
    return connection_->atr();
}
