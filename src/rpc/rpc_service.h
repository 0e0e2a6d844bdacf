// RpcService: a named set of methods that an RpcServer can call, each with its argument and
// reply types as the record codec describes them.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "rpc/local_type.h"

namespace whk {

// How a method's calls are run by the server.
enum class RpcCallTiming {
  // The call may wait (on I/O, a lock held long, another task): it runs on a task of its own
  // while the stream's next calls are read.
  kMayWait,
  // The call returns at once, waiting on nothing: the task that read it runs it before it
  // reads on, which saves handing the reading to another task (that hand-over costs more
  // than such a call).
  kReturnsAtOnce,
};

// One callable method: runs with a decoded argument (a value of arg_type) and a fresh reply
// value (of reply_type) that it fills; returns an error or none.
struct RpcMethod {
  const LocalType* arg_type = nullptr;
  const LocalType* reply_type = nullptr;
  std::function<Error(const void* arg, void* reply)> call;
  RpcCallTiming timing = RpcCallTiming::kMayWait;
};

// True when `name` can name a callable method: it begins with an upper-case ASCII letter.
bool IsCallableName(std::string_view name);
// True when values of `type` may be a method's argument or reply: a built-in type, a record
// without a name, or a record whose name begins with an upper-case letter.
bool IsCallableType(const LocalType& type);

// The methods of one receiver. Immutable once handed to an RpcServer; the receiver lives as
// long as the service (shared).
class RpcService {
 public:
  RpcService() = default;

  // The method named `name`, or null.
  const RpcMethod* Find(std::string_view name) const {
    auto it = methods_.find(name);
    return it == methods_.end() ? nullptr : &it->second;
  }
  bool empty() const { return methods_.empty(); }
  size_t size() const { return methods_.size(); }

 private:
  template <typename R>
  friend class RpcServiceBuilder;

  std::shared_ptr<void> receiver_;
  std::map<std::string, RpcMethod, std::less<>> methods_;
};

// Collects the methods of a receiver of type R:
//
//   RpcService service = RpcServiceBuilder(control)
//                            .Method("Ping", &ControlService::Ping)
//                            .Method("Quit", &ControlService::Quit)
//                            .Build();
//
// A method has the call shape `Error R::M(const A& arg, Rep* reply)` (const or not). Methods
// whose name is not callable (IsCallableName) or whose argument or reply type is not
// (IsCallableType) are left out without a word, as is a second method of the same name.
template <typename R>
class RpcServiceBuilder {
 public:
  explicit RpcServiceBuilder(std::shared_ptr<R> receiver) : receiver_(receiver.get()) {
    service_.receiver_ = std::move(receiver);
  }

  template <typename A, typename Rep>
  RpcServiceBuilder& Method(std::string name, Error (R::*fn)(const A&, Rep*),
                            RpcCallTiming timing = RpcCallTiming::kMayWait) {
    R* self = receiver_;
    return Add<A, Rep>(std::move(name), timing, [self, fn](const void* arg, void* reply) {
      return (self->*fn)(*static_cast<const A*>(arg), static_cast<Rep*>(reply));
    });
  }
  template <typename A, typename Rep>
  RpcServiceBuilder& Method(std::string name, Error (R::*fn)(const A&, Rep*) const,
                            RpcCallTiming timing = RpcCallTiming::kMayWait) {
    const R* self = receiver_;
    return Add<A, Rep>(std::move(name), timing, [self, fn](const void* arg, void* reply) {
      return (self->*fn)(*static_cast<const A*>(arg), static_cast<Rep*>(reply));
    });
  }

  RpcService Build() { return std::move(service_); }

 private:
  template <typename A, typename Rep>
  RpcServiceBuilder& Add(std::string name, RpcCallTiming timing,
                         std::function<Error(const void*, void*)> call) {
    const LocalType& arg_type = TypeOf<A>();
    const LocalType& reply_type = TypeOf<Rep>();
    if (!IsCallableName(name) || !IsCallableType(arg_type) || !IsCallableType(reply_type)) {
      return *this;
    }
    service_.methods_.try_emplace(std::move(name),
                                  RpcMethod{&arg_type, &reply_type, std::move(call), timing});
    return *this;
  }

  R* receiver_;
  RpcService service_;
};

}  // namespace whk
