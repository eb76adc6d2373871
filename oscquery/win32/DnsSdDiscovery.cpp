// Discovery on Windows: the system's DNS-SD calls (dnsapi.dll, Windows 10 and later),
// looked up when first needed, so that a program runs where they are missing (older
// systems, wine) and only its discovery reports that it is not available. Their callbacks
// come on threads of the system: each hands its result to the io_context through a
// mailbox, which an advertiser or browser closes when it ends.
#ifndef NOMINMAX
#define NOMINMAX
#endif
// Winsock before windows.h, the others after it.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <windows.h>

#include <iphlpapi.h>
#include <windns.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "oscquery/Discovery.h"
#include "oscquery/DiscoveryDetail.h"

namespace net = boost::asio;

// What the DNS-SD calls return when they have started; older mingw-w64 headers lack it.
#ifndef DNS_REQUEST_PENDING
#define DNS_REQUEST_PENDING 9506L
#endif

namespace oscquery {

namespace {

using ConstructInstanceCall = PDNS_SERVICE_INSTANCE(WINAPI*)(PCWSTR, PCWSTR, PIP4_ADDRESS,
                                                             PIP6_ADDRESS, WORD, WORD, WORD, DWORD,
                                                             PCWSTR*, PCWSTR*);
using FreeInstanceCall = VOID(WINAPI*)(PDNS_SERVICE_INSTANCE);
using RegisterCall = DWORD(WINAPI*)(PDNS_SERVICE_REGISTER_REQUEST, PDNS_SERVICE_CANCEL);
using BrowseCall = DNS_STATUS(WINAPI*)(PDNS_SERVICE_BROWSE_REQUEST, PDNS_SERVICE_CANCEL);
using CancelCall = DNS_STATUS(WINAPI*)(PDNS_SERVICE_CANCEL);
using ResolveCall = DNS_STATUS(WINAPI*)(PDNS_SERVICE_RESOLVE_REQUEST, PDNS_SERVICE_CANCEL);
using ResolveCancelCall = DNS_STATUS(WINAPI*)(PDNS_SERVICE_CANCEL);
using RecordListFreeCall = VOID(WINAPI*)(PDNS_RECORD, DNS_FREE_TYPE);

// The calls, found once in dnsapi.dll; none when one of them is missing.
struct DnsSdCalls {
    ConstructInstanceCall constructInstance = nullptr;
    FreeInstanceCall freeInstance = nullptr;
    RegisterCall registerService = nullptr;
    RegisterCall deregisterService = nullptr;
    BrowseCall browse = nullptr;
    CancelCall browseCancel = nullptr;
    ResolveCall resolve = nullptr;
    ResolveCancelCall resolveCancel = nullptr;
    RecordListFreeCall recordListFree = nullptr;
    // True only when all nine calls were found. The search stops at the first missing one, so the
    // pointers after it stay null: check this before using any of them.
    bool available = false;
};

// Stores null and returns false when the module does not export the name. The template takes the
// function type from the member it fills, so that member's declared signature must match the
// system call.
template <typename Call>
bool Find(HMODULE module, const char* name, Call& call) {
    call = reinterpret_cast<Call>(reinterpret_cast<void*>(GetProcAddress(module, name)));
    return call != nullptr;
}

// The lookup runs once, at the first call, and C++ makes that initialisation thread-safe, which
// matters because the system's callback threads come here too. The module is not unloaded, so the
// pointers stay valid for the rest of the process. When it cannot be loaded, the result has
// available false.
const DnsSdCalls& Calls() {
    static const DnsSdCalls calls = [] {
        DnsSdCalls c;
        HMODULE module = LoadLibraryW(L"dnsapi.dll");
        if (module == nullptr) {
            return c;
        }
        c.available = Find(module, "DnsServiceConstructInstance", c.constructInstance) &&
                      Find(module, "DnsServiceFreeInstance", c.freeInstance) &&
                      Find(module, "DnsServiceRegister", c.registerService) &&
                      Find(module, "DnsServiceDeRegister", c.deregisterService) &&
                      Find(module, "DnsServiceBrowse", c.browse) &&
                      Find(module, "DnsServiceBrowseCancel", c.browseCancel) &&
                      Find(module, "DnsServiceResolve", c.resolve) &&
                      Find(module, "DnsServiceResolveCancel", c.resolveCancel) &&
                      Find(module, "DnsRecordListFree", c.recordListFree);
        return c;
    }();
    return calls;
}

constexpr const char* kNotAvailable =
    "DNS-SD is not available: this system's dnsapi.dll has no DnsServiceRegister (Windows 10 "
    "or later has it)";

// UTF-8 to UTF-16 in two passes: the first only measures, the second fills. The length is passed
// explicitly, so no terminator is counted. Empty text returns early because the system call
// rejects a length of 0.
std::wstring Wide(const std::string& text) {
    if (text.empty()) {
        return {};
    }
    const int size =
        MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(size), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), size);
    return wide;
}

// UTF-16 to UTF-8; null gives an empty string. The length of -1 makes the system count the
// terminator, which the final resize drops: for "abc" the measured size is 4 and the result has 3
// characters. A failed conversion has size 0 and gives an empty string.
std::string Narrow(const wchar_t* text) {
    if (text == nullptr || *text == L'\0') {
        return {};
    }
    const int size = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    std::string narrow(static_cast<std::size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, -1, narrow.data(), size, nullptr, nullptr);
    narrow.resize(static_cast<std::size_t>(size > 0 ? size - 1 : 0));
    return narrow;
}

// Gives "error 5: " and the system's message, or just "error 5" when the system has none for the
// code. The system allocates the message and stores its address in text, hence the cast of &text
// and the LocalFree, which accepts null. Its messages end in CR LF, which is stripped so that the
// result fits inside a longer line.
std::string StatusText(DWORD status) {
    wchar_t* text = nullptr;
    FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, status, 0, reinterpret_cast<LPWSTR>(&text), 0, nullptr);
    std::string result = text != nullptr ? Narrow(text) : "";
    LocalFree(text);
    while (!result.empty() && (result.back() == '\n' || result.back() == '\r')) {
        result.pop_back();
    }
    return "error " + std::to_string(status) + (result.empty() ? "" : ": " + result);
}

// Where results from the system's threads go: the io_context, until Close. Each call
// hands the system one reference (a heap-allocated shared_ptr), which its callback frees.
struct Mailbox {
    explicit Mailbox(net::io_context& context) : io(&context) {}
    std::mutex mutex;
    net::io_context* io;

    // Whether the task was handed on (not once closed).
    bool Post(std::function<void()> task) {
        // The lock is held across the post, so once Close has returned no system thread still
        // touches the io_context. Posting never runs the task inside this call, so a task may
        // itself reach Close without meeting a lock held here.
        const std::lock_guard<std::mutex> lock(mutex);
        if (io == nullptr) {
            return false;
        }
        net::post(*io, std::move(task));
        return true;
    }
    void Close() {
        const std::lock_guard<std::mutex> lock(mutex);
        io = nullptr;
    }
};

// What a system call carries as its pQueryContext. If the call does not return
// DNS_REQUEST_PENDING, the caller deletes it; otherwise the callback does. Register and resolve
// callbacks delete it on their single run, a browse callback only when it is cancelled.
// Registering and resolving fill onInstance, browsing fills onRecords, and deregistering fills
// neither.
struct Context {
    std::shared_ptr<Mailbox> mailbox;
    std::function<void(DWORD, PDNS_SERVICE_INSTANCE)> onInstance;  // on the io_context
    std::function<void(DWORD, PDNS_RECORD)> onRecords;             // on the io_context
    // Filled only by a deregistration, with the Registration whose request the system is reading.
    // Deleting the context then frees that registration too.
    std::shared_ptr<void> keep;  // what the system uses until this callback
};

// The interface that has the address; 0 for the any address or when none has it.
DWORD InterfaceOf(const std::string& address, IP4_ADDRESS* v4, bool& isV4) {
    // Text that is neither an IPv4 nor an IPv6 address gives 0 with isV4 false. For a specific
    // IPv4 address, v4 is filled even if no adapter turns out to have it, so callers must also
    // look at the returned index.
    in_addr parsed{};
    in6_addr parsed6{};
    isV4 = inet_pton(AF_INET, address.c_str(), &parsed) == 1;
    if (!isV4 && inet_pton(AF_INET6, address.c_str(), &parsed6) != 1) {
        return 0;
    }
    if (detail::IsAnyAddress(address)) {
        return 0;
    }
    if (isV4) {
        *v4 = parsed.s_addr;
    }
    ULONG size = 16 * 1024;
    std::vector<unsigned char> buffer(size);
    auto* adapters = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data());
    if (GetAdaptersAddresses(AF_UNSPEC, GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST, nullptr,
                             adapters, &size) == ERROR_BUFFER_OVERFLOW) {
        // The failed call has written the size it needs into size. Resizing may move the buffer,
        // so the adapter pointer is taken again. If the second attempt fails as well, the address
        // counts as not found.
        buffer.resize(size);
        adapters = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data());
        if (GetAdaptersAddresses(AF_UNSPEC, GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST,
                                 nullptr, adapters, &size) != NO_ERROR) {
            return 0;
        }
    }
    for (auto* adapter = adapters; adapter != nullptr; adapter = adapter->Next) {
        for (auto* unicast = adapter->FirstUnicastAddress; unicast != nullptr;
             unicast = unicast->Next) {
            const sockaddr* found = unicast->Address.lpSockaddr;
            if (isV4 && found->sa_family == AF_INET &&
                reinterpret_cast<const sockaddr_in*>(found)->sin_addr.s_addr == parsed.s_addr) {
                return adapter->IfIndex;
            }
            if (!isV4 && found->sa_family == AF_INET6 &&
                std::memcmp(&reinterpret_cast<const sockaddr_in6*>(found)->sin6_addr, &parsed6,
                            sizeof parsed6) == 0) {
                // Windows keeps a separate interface index for IPv6, so an IPv6 match must not
                // return IfIndex.
                return adapter->Ipv6IfIndex;
            }
        }
    }
    return 0;
}

// On success the system sets size to the length without the terminator, so the string is built
// from exactly the name's characters. If the name cannot be read, a fixed host name stands in.
std::wstring HostName() {
    wchar_t name[256];
    DWORD size = 256;
    if (!GetComputerNameExW(ComputerNameDnsHostname, name, &size)) {
        return L"localhost.local";
    }
    return std::wstring(name, size) + L".local";
}

// The alternative of a name that collided: "name #2", "name #3", ...
std::string AlternativeName(const std::string& name) {
    // Only a trailing " #" followed by nothing but digits counts as a number. "Desk #9" has its
    // mark at 4, the digits start at 6, and the result is "Desk #10". "Desk #a" and "Desk #" are
    // ordinary names and become "Desk #a #2" and "Desk # #2".
    const auto mark = name.rfind(" #");
    if (mark != std::string::npos && mark + 2 < name.size() &&
        name.find_first_not_of("0123456789", mark + 2) == std::string::npos) {
        return name.substr(0, mark) + " #" + std::to_string(std::stoul(name.substr(mark + 2)) + 1);
    }
    return name + " #2";
}

}  // namespace

// Registers one or two services under a shared name and treats them as a unit: a collision on
// either renames both, and Advertised is reported only when both are complete. System callbacks
// reach it through the mailbox with a weak pointer and a registration id, so a late one finds
// either nothing or a registration that is no longer listed.
struct detail::AdvertiserImpl : std::enable_shared_from_this<AdvertiserImpl> {
    AdvertiserImpl(net::io_context& context, AdvertiseSettings s, Advertiser::EventHandler h)
        : io(context),
          settings(std::move(s)),
          onEvent(std::move(h)),
          mailbox(std::make_shared<Mailbox>(context)),
          name(settings.name) {}
    ~AdvertiserImpl() { Stop(); }

    // One registration: its request and instance live until it is deregistered, and then
    // until the deregistration's callback.
    struct Registration {
        // Frees the instance made by constructInstance. A non-null instance implies that the calls
        // were found, so freeInstance is set here.
        ~Registration() {
            if (instance != nullptr) {
                Calls().freeInstance(instance);
            }
        }
        // Names the registration in callbacks. Ids are not reused after a rename, so a completion
        // from the earlier round cannot be mistaken for one of the new round.
        std::uint64_t id = 0;
        PDNS_SERVICE_INSTANCE instance = nullptr;
        // The system is given the addresses of request and cancel. Registrations are therefore
        // held by unique_ptr: growing the vector moves the pointers, not these structures.
        DNS_SERVICE_REGISTER_REQUEST request{};
        DNS_SERVICE_CANCEL cancel{};
        bool done = false;
    };

    net::io_context& io;
    AdvertiseSettings settings;
    Advertiser::EventHandler onEvent;
    std::shared_ptr<Mailbox> mailbox;
    std::vector<std::unique_ptr<Registration>> registrations;
    std::uint64_t nextId = 1;
    // The name in use now. It starts as settings.name and changes with each collision, while
    // settings keeps the name asked for. The constructor copies it from settings, so settings must
    // be declared before it.
    std::string name;
    std::string error;
    AdvertiseState state = AdvertiseState::Registering;
    DWORD interfaceIndex = 0;
    IP4_ADDRESS v4 = 0;
    bool isV4 = false;
    bool stopped = false;

    // The handler runs from the io_context, not inside the call that caused the event, so a
    // failure in the constructor's Start is also delivered later. The event carries its own copy
    // of the name and text. Events still queued when Stop is called are dropped.
    void Emit(AdvertiseEvent event) {
        if (!onEvent) {
            return;
        }
        net::post(io, [weak = weak_from_this(), event = std::move(event)] {
            const auto self = weak.lock();
            if (self && !self->stopped) {
                self->onEvent(event);
            }
        });
    }

    void Fail(std::string text) {
        state = AdvertiseState::Failed;
        error = std::move(text);
        Emit({AdvertiseEvent::Kind::Failed, name, {}, error});
    }

    // Separate from the constructor because weak_from_this only works once a shared_ptr owns the
    // object; an event or callback set up in the constructor would hold an empty pointer.
    void Start() {
        if (!Calls().available) {
            Fail(kNotAvailable);
            return;
        }
        interfaceIndex = InterfaceOf(settings.bindAddress, &v4, isV4);
        Register();
    }

    // Starts one registration per service under the current name; Registered calls it again after
    // a collision. The HTTP service is always included, the OSC service only when its port is not
    // 0. A service that cannot be started ends the loop with Fail.
    void Register() {
        state = AdvertiseState::Registering;
        registrations.clear();
        std::vector<std::pair<std::string, std::uint16_t>> services{
            {kHttpServiceType, settings.httpPort}};
        if (settings.oscPort != 0) {
            services.emplace_back(OscServiceTypeOf(settings.oscTransport), settings.oscPort);
        }
        const std::wstring host = HostName();
        std::vector<std::wstring> keys;
        std::vector<std::wstring> values;
        for (const TextEntry& entry : TextRecordOf(settings)) {
            keys.push_back(Wide(entry.first));
            values.push_back(Wide(entry.second));
        }
        // The pointers are taken only after all strings are in place. A growing vector moves its
        // strings, and a short string holds its characters inside itself, so a pointer taken
        // earlier could be left dangling.
        std::vector<PCWSTR> keyPointers;
        std::vector<PCWSTR> valuePointers;
        for (std::size_t i = 0; i < keys.size(); ++i) {
            keyPointers.push_back(keys[i].c_str());
            valuePointers.push_back(values[i].c_str());
        }
        for (const auto& [type, port] : services) {
            auto registration = std::make_unique<Registration>();
            registration->id = nextId++;
            // For the name "Desk" and a type "_http._tcp" this gives "Desk._http._tcp.local".
            const std::wstring instanceName = Wide(name + "." + type + ".local");
            // The IPv4 address is given only when an adapter was found to have it. For the any
            // address, an unknown address or an IPv6 one, no address is passed.
            registration->instance = Calls().constructInstance(
                instanceName.c_str(), host.c_str(), isV4 && interfaceIndex != 0 ? &v4 : nullptr,
                nullptr, port, 0, 0, static_cast<DWORD>(keys.size()), keyPointers.data(),
                valuePointers.data());
            if (registration->instance == nullptr) {
                Fail("the service instance could not be made");
                return;
            }
            registration->request.Version = DNS_QUERY_REQUEST_VERSION1;
            registration->request.InterfaceIndex = interfaceIndex;
            registration->request.pServiceInstance = registration->instance;
            registration->request.pRegisterCompletionCallback = &RegisterComplete;
            auto* context = new Context{mailbox, {}, {}, {}};
            context->onInstance = [weak = weak_from_this(), id = registration->id](
                                      DWORD status, PDNS_SERVICE_INSTANCE) {
                if (const auto self = weak.lock()) {
                    self->Registered(id, status);
                }
            };
            registration->request.pQueryContext = context;
            const DWORD status =
                Calls().registerService(&registration->request, &registration->cancel);
            // Only DNS_REQUEST_PENDING means that the callback will come and take over the
            // context. With any other result it must be deleted here, and the local registration
            // frees its instance on return.
            if (status != DNS_REQUEST_PENDING) {
                delete context;
                Fail("the system refused the service: " + StatusText(status));
                return;
            }
            registrations.push_back(std::move(registration));
        }
    }

    static VOID WINAPI RegisterComplete(DWORD status, PVOID queryContext,
                                        PDNS_SERVICE_INSTANCE instance) {
        // Runs on a system thread, for registrations and deregistrations alike. The unique_ptr
        // frees the context on every path, and with it whatever keep holds. The instance passed in
        // is freed here because only the status is handed on; the function is copied into the task
        // since the context is gone by the time the task runs.
        std::unique_ptr<Context> context(static_cast<Context*>(queryContext));
        if (instance != nullptr) {
            Calls().freeInstance(instance);
        }
        if (context->onInstance) {
            auto task = context->onInstance;
            context->mailbox->Post([task, status] { task(status, nullptr); });
        }
    }

    // Runs on the io_context. After a failure, later completions are ignored, so a second service
    // that succeeds cannot turn Failed into Advertised.
    void Registered(std::uint64_t id, DWORD status) {
        if (stopped || state == AdvertiseState::Failed) {
            return;
        }
        Registration* registration = nullptr;
        for (const auto& r : registrations) {
            registration = r->id == id ? r.get() : registration;
        }
        if (registration == nullptr) {
            return;  // of a registration withdrawn since
        }
        // Deregister must come before the new name is registered, because it also withdraws a
        // service that had already succeeded under the old one. If the alternative collides too,
        // this runs again: "Desk", "Desk #2", "Desk #3".
        if (status == DNS_ERROR_RCODE_YXDOMAIN || status == DNS_ERROR_RECORD_ALREADY_EXISTS) {
            // The name is taken on the network: another one, and both again.
            Deregister();
            std::string previous = name;
            name = AlternativeName(name);
            Emit({AdvertiseEvent::Kind::Renamed, name, std::move(previous), {}});
            Register();
            return;
        }
        if (status != ERROR_SUCCESS) {
            Fail("the system did not register the service: " + StatusText(status));
            return;
        }
        registration->done = true;
        // With two services, the first completion stops here because the other is not yet done;
        // the second one passes the loop and reports Advertised once.
        for (const auto& r : registrations) {
            if (!r->done) {
                return;
            }
        }
        state = AdvertiseState::Advertised;
        Emit({AdvertiseEvent::Kind::Advertised, name, {}, {}});
    }

    void Deregister() noexcept {
        for (auto& registration : registrations) {
            // Withdrawn whether or not the registration completed. The deregistration's
            // callback has nothing to deliver; it frees the registration.
            Registration& r = *registration;
            // Ownership moves from the vector into the context, so the request outlives this
            // function for as long as the system needs it. The object itself stays where it is,
            // which keeps r valid; the vector's entry is now null until the clear below.
            auto* context = new Context{
                mailbox, {}, {}, std::shared_ptr<Registration>(std::move(registration))};
            r.request.pQueryContext = context;
            // Without a pending request no callback will come, so the context is deleted here.
            // That also destroys the registration, and r must not be used afterwards.
            if (Calls().deregisterService(&r.request, nullptr) != DNS_REQUEST_PENDING) {
                delete context;
            }
        }
        registrations.clear();
    }

    // Only the first call has an effect, so the owner's destructor, an explicit Stop and this
    // object's own destructor can all call it. A Failed state is kept, so the reason stays
    // readable afterwards.
    void Stop() noexcept {
        if (stopped) {
            return;
        }
        stopped = true;
        if (Calls().available) {
            Deregister();
        }
        // The deregistrations' contexts hold their own reference to the mailbox, so their
        // callbacks can still run after this object has gone.
        mailbox->Close();
        if (state != AdvertiseState::Failed) {
            state = AdvertiseState::Stopped;
        }
    }
};

Advertiser::Advertiser(net::io_context& io, AdvertiseSettings settings, EventHandler onEvent)
    : impl_(std::make_shared<detail::AdvertiserImpl>(io, std::move(settings), std::move(onEvent))) {
    impl_->Start();
}

// Stops explicitly rather than relying on the last reference: while a handler runs, Emit holds the
// implementation alive, so an Advertiser destroyed from its own handler would otherwise withdraw
// its services only after the handler returns.
Advertiser::~Advertiser() {
    impl_->Stop();
}

// State, Name, Error and InterfaceIndex read the fields without a lock. Tasks on the io_context
// change the first three, so call these where they cannot run at the same time as those tasks.
AdvertiseState Advertiser::State() const noexcept {
    return impl_->state;
}
std::string Advertiser::Name() const {
    return impl_->name;
}
std::string Advertiser::Error() const {
    return impl_->error;
}
std::uint32_t Advertiser::InterfaceIndex() const noexcept {
    return impl_->interfaceIndex;
}
void Advertiser::Stop() noexcept {
    impl_->Stop();
}

// Browses for each type and turns the answers into events in two steps: a PTR record names an
// instance, and resolving that name gives the host, address, port and text. An instance is in
// resolving during the second step and in reported after its Added event; the two maps together
// suppress repeated answers.
struct detail::BrowserImpl : std::enable_shared_from_this<BrowserImpl> {
    BrowserImpl(net::io_context& context, Browser::EventHandler h, std::vector<std::string> t)
        : io(context),
          onEvent(std::move(h)),
          types(std::move(t)),
          mailbox(std::make_shared<Mailbox>(context)) {}
    ~BrowserImpl() { Stop(); }

    // The request points into query, and the system has the addresses of request and cancel. Each
    // Browse is therefore allocated on its own, so that adding another does not move it.
    struct Browse {
        std::string type;
        std::wstring query;
        DNS_SERVICE_BROWSE_REQUEST request{};
        DNS_SERVICE_CANCEL cancel{};
    };
    struct Resolve {
        std::wstring query;
        DNS_SERVICE_RESOLVE_REQUEST request{};
        DNS_SERVICE_CANCEL cancel{};
    };

    net::io_context& io;
    Browser::EventHandler onEvent;
    std::vector<std::string> types;
    std::shared_ptr<Mailbox> mailbox;
    std::vector<std::unique_ptr<Browse>> browses;
    std::map<std::string, std::unique_ptr<Resolve>> resolving;  // by instance name
    // Decides whether a goodbye produces a Removed event: only instances that were announced with
    // Added are listed here.
    std::map<std::string, std::string> reported;                // instance name -> type
    bool failed = false;
    bool stopped = false;

    void Emit(BrowseEvent event) {
        net::post(io, [weak = weak_from_this(), event = std::move(event)] {
            const auto self = weak.lock();
            if (self && !self->stopped && self->onEvent) {
                self->onEvent(event);
            }
        });
    }

    // Only the first failure is reported, even when several browses fail. It does not cancel the
    // browses already running.
    void Fail(std::string text) {
        if (!failed) {
            failed = true;
            Emit({BrowseEvent::Kind::Failed, {}, std::move(text)});
        }
    }

    // The types are started in order, and the first one that the system refuses ends the loop. As
    // in the advertiser, this runs after construction because the callbacks need weak_from_this.
    void Start() {
        if (!Calls().available) {
            Fail(kNotAvailable);
            return;
        }
        for (const std::string& type : types) {
            auto browse = std::make_unique<Browse>();
            browse->type = type;
            browse->query = Wide(type + ".local");
            browse->request.Version = DNS_QUERY_REQUEST_VERSION1;
            browse->request.QueryName = browse->query.c_str();
            browse->request.pBrowseCallback = &BrowseComplete;
            auto* context = new Context{mailbox, {}, {}, {}};
            context->onRecords = [weak = weak_from_this(), type](DWORD status,
                                                                 PDNS_RECORD records) {
                // The records belong to this task once it has been posted, so they are freed even
                // when the browser has gone. Found must therefore copy whatever it wants to keep.
                const auto self = weak.lock();
                if (self) {
                    self->Found(type, status, records);
                }
                if (records != nullptr) {
                    Calls().recordListFree(records, DnsFreeRecordList);
                }
            };
            browse->request.pQueryContext = context;
            const DNS_STATUS status = Calls().browse(&browse->request, &browse->cancel);
            if (status != DNS_REQUEST_PENDING) {
                delete context;
                Fail("cannot browse for " + type + ": " + StatusText(status));
                return;
            }
            browses.push_back(std::move(browse));
        }
    }

    // A browse's callback comes again for each answer; its context lives until the browse
    // is cancelled (the cancel's callback frees it).
    static VOID WINAPI BrowseComplete(DWORD status, PVOID queryContext, PDNS_RECORD records) {
        auto* context = static_cast<Context*>(queryContext);
        // The task gets its own copy of the function because the context may be deleted below
        // before the task runs. If the mailbox is closed, no task will free the records, so that
        // is done here on the system's thread.
        auto task = context->onRecords;
        if (!context->mailbox->Post([task, status, records] { task(status, records); }) &&
            records != nullptr) {
            Calls().recordListFree(records, DnsFreeRecordList);
        }
        if (status == ERROR_CANCELLED) {
            delete context;
        }
    }

    // Runs on the io_context for each batch of answers. A cancelled status is the normal end of a
    // browse and not a failure. Only PTR records are used; others in the list are skipped.
    void Found(const std::string& type, DWORD status, PDNS_RECORD records) {
        if (stopped || status == ERROR_CANCELLED) {
            return;
        }
        if (status != ERROR_SUCCESS) {
            Fail("browsing for " + type + " failed: " + StatusText(status));
            return;
        }
        // The DNS-SD calls are wide only: their records are DNS_RECORDW, whatever
        // PDNS_RECORD means in this build.
        for (auto* record = reinterpret_cast<DNS_RECORDW*>(records); record != nullptr;
             record = record->pNext) {
            if (record->wType != DNS_TYPE_PTR || record->Data.PTR.pNameHost == nullptr) {
                continue;
            }
            const std::string instance = Narrow(record->Data.PTR.pNameHost);
            if (record->dwTtl == 0) {
                // A goodbye: the service has gone.
                resolving.erase(instance);
                const auto found = reported.find(instance);
                if (found != reported.end()) {
                    BrowseEvent removed{BrowseEvent::Kind::Removed, {}, {}};
                    // Takes the part before the type: "Desk._http._tcp.local" with the type
                    // "_http._tcp" gives "Desk". If the type does not occur, find returns npos and
                    // the whole name is kept. A Removed event carries only name, type and domain.
                    removed.service.name = instance.substr(0, instance.find("." + type));
                    removed.service.type = type;
                    removed.service.domain = "local";
                    reported.erase(found);
                    Emit(std::move(removed));
                }
                continue;
            }
            // The network repeats its answers, so an instance already reported or being resolved
            // is skipped. One whose resolution failed is in neither map, and the next answer for
            // it tries again.
            if (reported.count(instance) != 0 || resolving.count(instance) != 0) {
                continue;
            }
            StartResolve(instance, type);
        }
    }

    void StartResolve(const std::string& instance, const std::string& type) {
        auto resolve = std::make_unique<Resolve>();
        resolve->query = Wide(instance);
        resolve->request.Version = DNS_QUERY_REQUEST_VERSION1;
        // The request takes a pointer to writable characters, hence data() and not c_str(). It
        // stays valid when the Resolve is moved into the map, since only the unique_ptr moves.
        resolve->request.QueryName = resolve->query.data();
        resolve->request.pResolveCompletionCallback = &ResolveComplete;
        auto* context = new Context{mailbox, {}, {}, {}};
        context->onInstance = [weak = weak_from_this(), instance, type](
                                  DWORD status, PDNS_SERVICE_INSTANCE found) {
            const auto self = weak.lock();
            if (self) {
                self->Resolved(instance, type, status, found);
            }
            if (found != nullptr) {
                Calls().freeInstance(found);
            }
        };
        resolve->request.pQueryContext = context;
        if (Calls().resolve(&resolve->request, &resolve->cancel) != DNS_REQUEST_PENDING) {
            delete context;
            return;
        }
        resolving[instance] = std::move(resolve);
    }

    static VOID WINAPI ResolveComplete(DWORD status, PVOID queryContext,
                                       PDNS_SERVICE_INSTANCE instance) {
        // A resolve calls back once, so the context is freed here on every path. The instance
        // passes to the posted task, which frees it after Resolved has copied its contents; with
        // the mailbox closed it is freed here instead.
        std::unique_ptr<Context> context(static_cast<Context*>(queryContext));
        auto task = context->onInstance;
        if (!context->mailbox->Post([task, status, instance] { task(status, instance); }) &&
            instance != nullptr) {
            Calls().freeInstance(instance);
        }
    }

    void Resolved(const std::string& instance, const std::string& type, DWORD status,
                  PDNS_SERVICE_INSTANCE found) {
        // The erase stands first so that the entry goes whatever the outcome, which lets a failed
        // instance be tried again. An erase count of 0 means that a goodbye removed the entry
        // first, so the late result must not produce an Added event. A failed resolution is not
        // reported.
        if (resolving.erase(instance) == 0 || stopped || status != ERROR_SUCCESS ||
            found == nullptr) {
            return;
        }
        BrowseEvent added{BrowseEvent::Kind::Added, {}, {}};
        ServiceInstance& service = added.service;
        service.name = instance.substr(0, instance.find("." + type));
        service.type = type;
        service.domain = "local";
        service.host = Narrow(found->pszHostName);
        // Starts zeroed, so a service without any address gets an empty string. IPv4 is preferred;
        // the IPv6 address is used only when there is no IPv4 one.
        char text[INET6_ADDRSTRLEN] = {};
        if (found->ip4Address != nullptr) {
            inet_ntop(AF_INET, found->ip4Address, text, sizeof text);
        } else if (found->ip6Address != nullptr) {
            inet_ntop(AF_INET6, found->ip6Address, text, sizeof text);
        }
        service.address = text;
        service.port = found->wPort;
        service.interfaceIndex = found->dwInterfaceIndex;
        for (DWORD i = 0; i < found->dwPropertyCount; ++i) {
            service.text.emplace_back(Narrow(found->keys[i]), Narrow(found->values[i]));
        }
        reported[instance] = type;
        Emit(std::move(added));
    }

    void Stop() noexcept {
        if (stopped) {
            return;
        }
        // Set before the cancels, so tasks already queued on the io_context add nothing to the
        // maps and deliver no events; they still free the records or instance they carry.
        stopped = true;
        if (Calls().available) {
            for (auto& browse : browses) {
                Calls().browseCancel(&browse->cancel);
            }
            for (auto& [instance, resolve] : resolving) {
                Calls().resolveCancel(&resolve->cancel);
            }
        }
        // Callbacks still to come find the mailbox closed.
        mailbox->Close();
    }
};

Browser::Browser(net::io_context& io, EventHandler onEvent, std::vector<std::string> types)
    : impl_(std::make_shared<detail::BrowserImpl>(io, std::move(onEvent), std::move(types))) {
    impl_->Start();
}

// As with the advertiser, a handler may destroy the Browser while Emit still holds the
// implementation; stopping here ends the browsing at once.
Browser::~Browser() {
    impl_->Stop();
}

void Browser::Stop() noexcept {
    impl_->Stop();
}

}  // namespace oscquery
