// The client's public face: every call goes to its core (irc/core.hpp).
#include "irc/client.hpp"

#include "irc/core.hpp"

namespace irc {

// Builds clients and forwards their public calls to a shared core, which holds the state. New
// creates the core, wraps it in a Client facade and then starts it; the facade keeps its core
// alive through a shared_ptr. The text helpers Say, Describe and SendCTCP only format a line and
// end in SendQueued, so they share the rate-limited queue rather than writing at once as Send
// does.
std::shared_ptr<Client> New(std::shared_ptr<Engine> engine, ContextPtr ctx, Config config, Hooks hooks) {
  // An engine passed explicitly wins over the one in hooks. This must be read before hooks is
  // moved into the core below.
  if (!engine) engine = hooks.engine;
  auto core = std::make_shared<detail::Core>(std::move(engine), std::move(ctx), std::move(config), std::move(hooks));
  // The custom deleter makes dropping the last reference run DeleteFacade instead of a plain
  // delete.
  std::shared_ptr<Client> c(detail::ClientAccess::NewFacade(core), &detail::Core::DeleteFacade);
  // Started only once the shared_ptr owns the facade, so a throw here still runs the deleter. The
  // raw pointer gives the core no ownership, which avoids a reference cycle.
  core->Start(c.get());
  return c;
}

std::shared_ptr<Client> New(ContextPtr ctx, Config config, Hooks hooks) {
  // Copied out first: argument initialization order is unspecified, so reading hooks.engine in the
  // call that also moves hooks could find it already emptied.
  auto engine = hooks.engine;
  return New(std::move(engine), std::move(ctx), std::move(config), std::move(hooks));
}

Client::Client(std::shared_ptr<detail::Core> c) : core(std::move(c)) {}

Client::~Client() { core->Release(this); }

// A reference into the core, so it must not be used after the client is gone.
const std::string& Client::ID() const { return core->id; }
std::string Client::Nick() const { return core->Nick(); }
std::string Client::User() const { return core->User(); }
std::string Client::Host() const { return core->Host(); }
bool Client::CapEnabled(std::string_view name) const { return core->CapEnabled(name); }
std::string Client::CapData(std::string_view name) const { return core->CapData(name); }
bool Client::Ready() const { return core->Ready(); }
bool Client::Connected() const { return core->Connected(); }
isupport::ISupport& Client::ISupport() { return core->isupport; }
std::shared_ptr<irc::Status> Client::Status() const { return core->status; }
void Client::SetValue(std::string key, std::any value) { core->SetValue(std::move(key), std::move(value)); }
int Client::PrivmsgOverhead(std::string_view targetName, bool action) const {
  return core->PrivmsgOverhead(targetName, action);
}
ClientState Client::State() const { return core->State(); }

Error Client::Connect(std::string_view address, bool tls) { return core->Connect(address, tls); }
Error Client::Disconnect() { return core->Disconnect(); }
Error Client::Send(std::string_view line) { return core->Send(line); }
// Takes ownership of the text because a queued line may outlive the call.
void Client::SendQueued(std::string line) { core->SendQueued(std::move(line)); }
std::size_t Client::SendBacklog() const { return core->SendBacklog(); }
Error Client::Quit(std::string_view reason) { return core->Quit(reason); }

// A CTCP message is the verb and its text between two 0x01 bytes, inside a
// PRIVMSG for a request and a NOTICE for a reply, so that a reply never
// triggers an automatic answer in turn.
void Client::SendCTCP(std::string_view verb, std::string_view targetName, bool reply, std::string_view text) {
  SendQueuedf("%s %s :\001%s %s\001", reply ? "NOTICE" : "PRIVMSG", targetName, verb, text);
}

void Client::Say(std::string_view targetName, std::string_view text) {
  // The text is an argument, not the format, so a "%" in it stays literal; the colon lets it
  // contain spaces.
  SendQueuedf("PRIVMSG %s :%s", targetName, text);
}

void Client::Describe(std::string_view targetName, std::string_view text) {
  // Describe("#chan", "waves") queues "PRIVMSG #chan :" followed by "ACTION waves" between the
  // 0x01 bytes.
  SendCTCP("ACTION", targetName, false, text);
}

void Client::AddHandler(Handler handler) { core->AddHandler(std::move(handler)); }
// The flag permits waiting for room in the queue; EmitNonBlocking passes false.
ContextPtr Client::Emit(Event event) { return core->Emit(std::move(event), true); }
ContextPtr Client::EmitNonBlocking(Event event) { return core->Emit(std::move(event), false); }
ContextPtr Client::EmitInput(std::string_view line, TargetPtr target) {
  return core->EmitInput(line, std::move(target));
}

TargetPtr Client::Target(std::string_view kind, std::string_view name) const { return core->Target(kind, name); }
std::shared_ptr<irc::Channel> Client::Channel(std::string_view name) const { return core->Channel(name); }
std::shared_ptr<irc::Query> Client::Query(std::string_view name) const { return core->Query(name); }
std::shared_ptr<irc::Channel> Client::ChannelCaseMapped(std::string_view name) const {
  return core->ChannelCaseMapped(name);
}
std::pair<std::string, Error> Client::AddTarget(TargetPtr target) { return core->AddTarget(std::move(target)); }
std::pair<std::string, Error> Client::RemoveTarget(TargetPtr target) { return core->RemoveTarget(std::move(target)); }

void Client::Destroy() { core->Destroy(); }
bool Client::Destroyed() const { return core->Destroyed(); }
// Waiting does not end the client: call Destroy first, or this blocks until its scope ends some
// other way.
Error Client::Wait() { return core->Wait(); }

}  // namespace irc
