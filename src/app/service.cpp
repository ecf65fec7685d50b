#include "app/service.h"

#include "app/fault.h"
#include "app/messages.h"
#include "core/crypto.h"
#include "core/files.h"
#include "core/json.h"
#include "engine/engine.h"
#include "platform/base.h"
#include "platform/client.h"

namespace vel::app {
namespace {

struct DeviceRecord {
  std::string id;
  static constexpr auto fields() { return std::tuple{field("id", &DeviceRecord::id)}; }
};

const char kDeviceFile[] = "device.json";
const char kOlderDeviceFile[] = "device-id";

}  // namespace

// The identity is made once and never replaced: keys made on this computer carry it,
// so a lost identity would orphan them. Anything unexpected stops construction.
Result<std::string> loadDevice(localstate::Store& store) {
  DeviceRecord record;
  Error e = store.Read(kDeviceFile, record);
  if (e && !core::notExist(e)) return fail(err(msg::kDeviceUnreadable));
  if (e) {
    auto older = core::readFileLimited(core::joinPath(store.dir(), kOlderDeviceFile), 64);
    if (older && older->size() == 16) {
      record.id = *older;
    } else if (!older && core::notExist(older.error())) {
      auto fresh = core::randomHex(16);
      if (!fresh) return fail(err(msg::kDeviceUnreadable));
      record.id = *fresh;
    } else {
      return fail(err(msg::kDeviceUnreadable));
    }
    if (store.Write(kDeviceFile, record)) return fail(err(msg::kDeviceUnreadable));
  }
  if (record.id.size() != 32 && record.id.size() != 16) return fail(err(msg::kDeviceUnreadable));
  if (!core::isHex(record.id)) return fail(err(msg::kDeviceMalformed));
  return record.id;
}

Result<std::unique_ptr<Service>> Service::New(Options options) {
  if (!options.platform || !options.engine || !platform::ValidBase(options.platform->BaseURL())) {
    return fail(err(msg::kBadOptions));
  }
  auto store = TRY(localstate::Store::Open(options.data_dir));
  // On failure `store` gives the directory up as it goes.
  auto device = TRY(loadDevice(store));
  return std::unique_ptr<Service>(
      new Service(std::move(options), std::move(store), std::move(device)));
}

Service::Service(Options options, localstate::Store store, std::string device)
    : platform_(std::move(options.platform)),
      engine_(std::move(options.engine)),
      icons_(std::move(options.icons)),
      vendor_first_(options.vendor_first),
      store_(std::move(store)),
      open_url_(std::move(options.open_url)),
      magpie_page_(std::move(options.magpie_page)),
      cherry_page_(std::move(options.cherry_page)),
      fixture_(options.fixture),
      device_(std::move(device)),
      rates_(std::move(options.rates)),
      updater_(std::move(options.updater)),
      image_app_(std::move(options.image_app)),
      tools_(std::chrono::seconds(15)),
      notifier_(std::move(options.notifier)) {
  auto [ctx, cancel] = withCancel(Context::background());
  background_ = ctx;
  stop_ = cancel;
}

Service::~Service() {
  // Whoever owns the service closes it first and hears how that went; here it is
  // only a safety net, and a destructor has no one to tell.
  static_cast<void>(Close());
}

Error Service::closedFault() const {
  return fault(FaultCode::closed, msg::kClosed);
}

Result<Held> Service::gated(const Context& ctx) {
  Held gate = TRY(gate_.acquire(ctx));
  // Either way out below gives the gate back as `gate` goes.
  if (closed_.load()) return fail(closedFault());
  TRY(ctx.err());
  return gate;
}

Result<Held> Service::reading(const Context& ctx) {
  TRY(ctx.err());
  Held read = TRY(account_.acquireShared(ctx));
  if (closed_.load()) return fail(closedFault());
  return read;
}

Result<Held> Service::switching(const Context& ctx) {
  Held gate = TRY(gated(ctx));
  Held write = TRY(account_.acquire(ctx));  // on failure `gate` gives the gate back
  return Held::both(std::move(gate), std::move(write));
}

Error Service::Close() {
  if (stop_) stop_();
  // Installs end with the background context; wait for them before the store goes.
  joinInstalls();
  // Wait for the running gated operation, whatever its deadline: the requests were
  // cancelled just above, so it is on its way out.
  auto gate = gate_.acquire(Context::background());
  if (!gate) return gate.error();
  // A second Close hears what the first one did.
  if (closed_.exchange(true)) return close_error_;
  engine_->Close();
  close_error_ = store_.Close();
  return close_error_;
}

}  // namespace vel::app
