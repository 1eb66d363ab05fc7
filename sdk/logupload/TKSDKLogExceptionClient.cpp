#include "logupload/TKSDKLogExceptionClient.h"

#include <limits>

#include "device/TKSDKDevice.h"
#include "logupload/TKSDKExceptionCache.h"
#include "diagnostics/TKSDKLog.h"
#include "diagnostics/TKSDKLogUploadDataSource.h"
#include "platform/base/Platform.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/net/URL.h"
#include "platform/net/URLRequest.h"
#include "platform/net/URLSession.h"
#include "platform/time/Clock.h"
#include "request/TKSDKRouter.h"
#include "request/TrakelleUtils.h"

namespace trakelle {

namespace {
constexpr double kSecondsPerDay = 86400;
}  // namespace

std::shared_ptr<TKSDKLogExceptionClient> TKSDKLogExceptionClient::sharedInstance() {
  static auto* instance = new std::shared_ptr<TKSDKLogExceptionClient>(std::make_shared<TKSDKLogExceptionClient>());
  return *instance;
}

TKSDKLogExceptionClient::TKSDKLogExceptionClient() : TKSDKLogBaseClient("Trakelle Exception Client") {}

void TKSDKLogExceptionClient::logMessage(const std::shared_ptr<const TKSDKLogMessage>& message) {
  if (!message || (message->flag() & TKSDKLogFlag::Exception) == 0) return;
  const auto* record = dynamic_cast<const TKSDKException*>(message.get());
  if (record == nullptr || !configuration()) return;
  TKSDKExceptionCache::cacheException(*record);
}

void TKSDKLogExceptionClient::setUploadSwitch(std::shared_ptr<const TKSDKExceptionUploadSwitch> candidate) {
  std::shared_ptr<TKSDKExceptionUploadExpiry> storage;
  {
    std::lock_guard lock(mutex_);
    storage = storage_;
  }
  if (!candidate || !candidate->isValid()) {
    tklog("[EXM] Configuration is invalid and will not be applied\n");
    if (storage) storage->resetDaysToExpireInterval();
    return;
  }
  const double expiry = storage ? storage->daysToExpireInterval() : 0;
  const double now = Platform::clock()->now();
  bool apply = false;
  if (expiry <= 0) {
    if (storage)
      storage->setDaysToExpireInterval(now + static_cast<double>(candidate->daysToExpire()) * kSecondsPerDay);
    apply = true;
  } else if (now < expiry) {
    apply = true;
  }
  if (!apply) return;
  std::lock_guard lock(mutex_);
  configuration_ = std::move(candidate);
}

std::shared_ptr<const TKSDKExceptionUploadSwitch> TKSDKLogExceptionClient::configuration() const {
  std::lock_guard lock(mutex_);
  return configuration_;
}

Value::Dictionary TKSDKLogExceptionClient::generateEXMPayloadWithExceptions(
    const std::vector<TKSDKException>& exceptions) const {
  std::lock_guard lock(mutex_);
  Value::Dictionary deviceInfo{{"model", TKSDKDevice::model()},
                               {"api", TKSDKDevice::systemVersion()},
                               {"app_id", appleAppId_},
                               {"p_ex", pluginInfo_.plugin()}};
  if (pluginInfo_.version()) deviceInfo["sdk"] = *pluginInfo_.version();
  if (dataSource_) deviceInfo["uid"] = dataSource_->trakelleUID();
  if (configuration_) deviceInfo["exc_config"] = tksdk_stringify(Value(configuration_->dictionary()));
  Value::Array records;
  records.reserve(exceptions.size());
  for (const auto& record : exceptions) records.emplace_back(record.dictionary());
  return Value::Dictionary{{"deviceInfo", std::move(deviceInfo)}, {"excs", std::move(records)}};
}

void TKSDKLogExceptionClient::flush() {
  {
    std::lock_guard lock(mutex_);
    const bool wasInBackground = std::exchange(didEnterBackground_, false);
    if (!wasInBackground) {
      tklog("[EXM] Flush called not on didEnterBackground. Exceptions will not be sent\n");
      return;
    }
  }
  const auto applied = configuration();
  if (!applied) {
    tklog("[EXM] No configuration. Exceptions will not be sent\n");
    return;
  }
  const auto exceptions = TKSDKExceptionCache::cachedExceptions();
  if (exceptions.empty()) {
    tklog("[EXM] No exceptions to send\n");
    return;
  }
  // Saturating: a counter read back at the top of its range must not wrap the sum.
  std::int64_t total = 0;
  for (const auto& record : exceptions) {
    const auto count = record.exceptionCounter();
    total = count > std::numeric_limits<std::int64_t>::max() - total ? std::numeric_limits<std::int64_t>::max()
                                                                     : total + count;
  }
  if (total < applied->minimumExceptionThreshold()) {
    tklog("[EXM] Didn't reach the minimum threshold. Exceptions will not be sent\n");
    return;
  }
  logExceptions(exceptions, generateEXMPayloadWithExceptions(exceptions));
}

void TKSDKLogExceptionClient::logExceptions(const std::vector<TKSDKException>& exceptions,
                                            const Value::Dictionary& payload) {
  std::string devKey;
  std::shared_ptr<const TKSDKRouter> route;
  std::shared_ptr<DispatchQueue> queue;
  std::shared_ptr<URLSession> session;
  {
    std::lock_guard lock(mutex_);
    if (uploading_) {
      // The running upload holds these records; sending them twice would count them twice.
      tklog("[EXM] An upload is already running. Exceptions will be sent later\n");
      return;
    }
    devKey = devKey_;
    route = route_;
    queue = queue_;
    session = session_ ? session_ : URLSession::shared();
  }
  if (!route) return;
  const auto url = URL::parse(route->exceptionManagerURL());
  if (!url) return;
  const std::string body = tksdk_stringify(Value(payload));
  if (body.empty()) return;

  URLRequest request(*url);
  request.setHTTPMethod("POST");
  request.setValue("application/json", "Accept");
  request.setValue("application/json", "Content-Type");
  request.setValue(TrakelleUtils::hmacSHA256(body, devKey), "Authorization");
  request.setHTTPBody(body);
  {
    std::lock_guard lock(mutex_);
    uploading_ = true;
  }
  auto self = std::static_pointer_cast<TKSDKLogExceptionClient>(shared_from_this());
  auto task = session->dataTask(
      std::move(request), [self, exceptions, queue](std::optional<std::string>, std::optional<URLResponse> response,
                                                    std::optional<URLError>) {
        const int status = response ? response->statusCode() : 0;
        tklog("[EXM] Exceptions were sent with status code: %@\n", std::to_string(status));
        const auto finish = [self, exceptions, status] {
          // Only what the service took is gone: occurrences reported since the upload
          // began stay for the next one.
          if (status >= 200 && status < 300) TKSDKExceptionCache::removeDelivered(exceptions);
          std::lock_guard lock(self->mutex_);
          self->uploading_ = false;
        };
        if (queue) {
          queue->async(finish);
        } else {
          finish();
        }
      });
  task->resume();
}

void TKSDKLogExceptionClient::setDidEnterBackground(bool value) {
  std::lock_guard lock(mutex_);
  didEnterBackground_ = value;
}

bool TKSDKLogExceptionClient::didEnterBackground() const {
  std::lock_guard lock(mutex_);
  return didEnterBackground_;
}

void TKSDKLogExceptionClient::setTrakelleDevKey(std::string devKey) {
  std::lock_guard lock(mutex_);
  devKey_ = std::move(devKey);
}

void TKSDKLogExceptionClient::setAppleAppId(std::string appId) {
  std::lock_guard lock(mutex_);
  appleAppId_ = std::move(appId);
}

void TKSDKLogExceptionClient::setPluginInfo(TKSDKPluginInfo info) {
  std::lock_guard lock(mutex_);
  pluginInfo_ = std::move(info);
}

void TKSDKLogExceptionClient::setRoute(std::shared_ptr<const TKSDKRouter> route) {
  std::lock_guard lock(mutex_);
  route_ = std::move(route);
}

void TKSDKLogExceptionClient::setQueue(std::shared_ptr<DispatchQueue> queue) {
  std::lock_guard lock(mutex_);
  queue_ = std::move(queue);
}

void TKSDKLogExceptionClient::setStorage(std::shared_ptr<TKSDKExceptionUploadExpiry> storage) {
  std::lock_guard lock(mutex_);
  storage_ = std::move(storage);
}

void TKSDKLogExceptionClient::setDataSource(std::shared_ptr<TKSDKLogUploadDataSource> dataSource) {
  std::lock_guard lock(mutex_);
  dataSource_ = std::move(dataSource);
}

void TKSDKLogExceptionClient::setSession(std::shared_ptr<URLSession> session) {
  std::lock_guard lock(mutex_);
  session_ = std::move(session);
}

void TKSDKLogExceptionClient::reset() {
  std::lock_guard lock(mutex_);
  didEnterBackground_ = false;
  uploading_ = false;
  devKey_.clear();
  appleAppId_.clear();
  pluginInfo_ = TKSDKPluginInfo();
  route_.reset();
  queue_.reset();
  storage_.reset();
  dataSource_.reset();
  session_.reset();
  configuration_.reset();
}

}  // namespace trakelle
