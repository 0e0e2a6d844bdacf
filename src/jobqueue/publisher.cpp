#include "jobqueue/publisher.h"

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "jobqueue/kept_channel.h"
#include "jobqueue/queue_names.h"

namespace whk {
namespace {

Error DeclareQueue(BrokerChannel& channel, std::string_view name, BrokerQueueType type) {
  Result<QueueDeclaration> queue =
      channel.DeclareQueue(name, /*passive=*/false, /*durable=*/true, /*exclusive=*/false,
                           /*auto_delete=*/false, QueueArgumentsFor(name, type));
  if (!queue.ok()) return Error::Wrap("Failed to declare queue rabbitmq: ", queue.error());
  return Error();
}

// A call whose bound passed before its job went out: the broker never saw the job.
Error NotSentError() {
  return Error::New(
      "Failed to publish message rabbitmq: the call's time ran out before the job was sent");
}

class PerJobPublisher final : public Publisher {
 public:
  PerJobPublisher(BrokerQueueType type, BrokerDialer dial) : type_(type), dial_(std::move(dial)) {}

  Error PublishTo(std::string_view queue, std::string_view body,
                  Clock::time_point deadline) override {
    // A job sent after the bound could only fail its confirm wait, although it may reach the
    // queue: it is not sent at all.
    if (Clock::now() >= deadline) return NotSentError();
    Result<std::unique_ptr<BrokerConnection>> dialed = dial_();
    if (!dialed.ok()) return Error::Wrap("Failed to dial rabbitmq: ", dialed.error());
    const std::unique_ptr<BrokerConnection> connection = std::move(dialed).value();
    Result<std::unique_ptr<BrokerChannel>> opened = OpenBrokerChannel(*connection);
    if (!opened.ok()) {
      CloseConnection(*connection).IgnoreError();
      return Error::Wrap("Failed to open channel rabbitmq: ", opened.error());
    }
    const std::unique_ptr<BrokerChannel> channel = std::move(opened).value();
    Error error = DeclareQueue(*channel, queue, type_);
    if (!error) {
      // The job counts as queued only once the broker confirms it: written frames alone can
      // still be lost with the broker.
      error = channel->SelectConfirms();
      if (!error && Clock::now() >= deadline) {
        error = NotSentError();
      } else {
        if (!error) error = channel->Publish("", queue, JobProperties(), body, {false, deadline});
        if (!error) error = channel->WaitForConfirms(deadline);
        error = Error::Wrap("Failed to publish message rabbitmq: ", error);
      }
    }
    // Confirmed or failed: close failures do not matter any more.
    CloseChannel(*channel).IgnoreError();
    CloseConnection(*connection).IgnoreError();
    return error;
  }

 private:
  const BrokerQueueType type_;
  const BrokerDialer dial_;
};

// Calls that arrive while the channel is in use wait together and go out in the next round:
// one caller (the first to find the channel free) publishes every waiting job and waits for
// the confirms of all of them at once, so concurrent calls share one confirm wait instead of
// queueing behind each other's. Every call returns only after the broker confirmed its own job,
// or by its own deadline: the round's wait ends at the earliest deadline among its calls, fails
// the calls whose deadline has come, and goes on for the others. The caller that runs a round
// leaves it once its own call is settled; the next caller takes the wait over from there.
class SharedPublisher final : public Publisher {
 public:
  SharedPublisher(BrokerQueueType type, BrokerDialer dial, std::vector<std::string> ordered_queues)
      : kept_(std::move(dial), [type, ordered = std::move(ordered_queues)](BrokerChannel& channel) {
          WHK_RETURN_IF_ERROR(DeclareQueue(channel, kJobQueueName, type));
          for (const std::string& queue : ordered) {
            WHK_RETURN_IF_ERROR(DeclareQueue(channel, queue, type));
          }
          return Error();
        }) {}

  Error PublishTo(std::string_view queue, std::string_view body,
                  Clock::time_point deadline) override {
    if (Clock::now() >= deadline) return NotSentError();
    Call call{queue, body, deadline, 0, 0, false, Error()};
    MutexLock lock(mu_);
    calls_.push_back(&call);
    // However the call ends (an exception included), it leaves the list: it lives on this
    // stack.
    struct Leave {
      SharedPublisher& self;
      Call& call;
      ~Leave() NO_THREAD_SAFETY_ANALYSIS {  // runs before `lock` is released
        if (!call.done) self.Forget(&call);
      }
    } leave{*this, call};
    while (!call.done) {
      if (!channel_busy_) {
        RunRound(call);
        continue;
      }
      if (call.sent_on != 0) {
        // Sent: the caller that holds the channel settles it by its deadline.
        settled_.Wait(mu_);
        continue;
      }
      if (!settled_.WaitUntil(mu_, call.deadline) && !call.done && call.sent_on == 0 &&
          Clock::now() >= call.deadline) {
        Settle(&call, NotSentError());
      }
    }
    return call.result;
  }

 private:
  // One host call's job. Every field after `deadline` is read and written under mu_.
  struct Call {
    std::string_view queue;
    std::string_view body;
    Clock::time_point deadline;
    uint64_t round = 0;    // the round that first took it up
    uint64_t sent_on = 0;  // the serial of the channel it was last published on
    bool done = false;
    Error result;
  };

  void Forget(Call* call) REQUIRES(mu_) {
    calls_.erase(std::remove(calls_.begin(), calls_.end(), call), calls_.end());
  }
  void Settle(Call* call, Error result) REQUIRES(mu_) {
    call->result = std::move(result);
    call->done = true;
    Forget(call);
  }
  // Settles every unsettled call that `pick` chooses, with the error `make_result` gives (made
  // once, and only when a call is chosen), and wakes their callers.
  template <typename Pick, typename MakeResult>
  void SettleWhere(Pick pick, MakeResult make_result) REQUIRES(mu_) {
    std::optional<Error> result;
    std::erase_if(calls_, [&](Call* call) {
      if (!pick(*call)) return false;
      if (!result) result = make_result();
      call->result = *result;
      call->done = true;
      return true;
    });
    if (result) settled_.NotifyAll();
  }

  // Uses the channel until `own` is settled: publishes every waiting job, then waits for the
  // confirms. The channel is free again on every way out, an exception included.
  void RunRound(Call& own) REQUIRES(mu_) {
    channel_busy_ = true;
    const uint64_t round = ++rounds_;
    for (Call* call : calls_) {
      if (call->round == 0) call->round = round;
    }
    mu_.Unlock();  // the caller's MutexLock holds it again once FreeChannel is done
    Error error;
    {
      struct FreeChannel {
        SharedPublisher& self;
        ~FreeChannel() NO_THREAD_SAFETY_ANALYSIS {
          self.mu_.Lock();
          self.channel_busy_ = false;
          self.settled_.NotifyAll();
        }
      } free_channel{*this};
      error = kept_.Run([&](BrokerChannel& channel) { return Round(channel, own); }, own.deadline);
    }
    mu_.AssertHeld();  // taken again by FreeChannel
    if (!error) return;
    // Every job of the round, and every job sent before and not yet settled, shares the
    // failed channel: none of them can be known to be confirmed.
    SettleWhere([&](const Call& call) { return call.round == round || call.sent_on != 0; },
                [&] { return error; });
  }

  // One use of the kept channel (again on a fresh one when the kept one turns out dead).
  Error Round(BrokerChannel& channel, const Call& own) EXCLUDES(mu_) {
    std::vector<Call*> to_send;
    {
      MutexLock lock(mu_);
      const uint64_t serial = channel.serial();
      const auto now = Clock::now();
      // Not on this channel and out of time: never sent, or sent on a channel that died.
      SettleWhere([&](const Call& call) { return call.sent_on == 0 && now >= call.deadline; },
                  NotSentError);
      SettleWhere([&](const Call& call) { return call.sent_on != serial && now >= call.deadline; },
                  [&] {
                    return Error::Wrap("Failed to publish message rabbitmq: ",
                                       channel.NoConfirmError());
                  });
      for (Call* call : calls_) {
        if (call->sent_on == serial) continue;
        call->sent_on = serial;
        to_send.push_back(call);
      }
    }
    // Published outside the lock: the calls in to_send are settled only by this caller.
    for (const Call* call : to_send) {
      if (Error error = channel.Publish("", call->queue, JobProperties(), call->body,
                                        {/*mandatory=*/true, call->deadline})) {
        return Error::Wrap("Failed to publish message rabbitmq: ", error);
      }
    }
    return AwaitConfirms(channel, own);
  }

  // Waits for the confirms of every job sent on `channel`, deadline by deadline, until `own`
  // is settled. A call whose deadline comes first fails alone with the wait's own text.
  Error AwaitConfirms(BrokerChannel& channel, const Call& own) EXCLUDES(mu_) {
    for (;;) {
      std::optional<Clock::time_point> earliest;
      Clock::time_point latest;
      {
        MutexLock lock(mu_);
        if (own.done) return Error();
        for (const Call* call : calls_) {
          if (call->sent_on != channel.serial()) continue;
          if (!earliest) {
            earliest = latest = call->deadline;
            continue;
          }
          earliest = std::min(*earliest, call->deadline);
          latest = std::max(latest, call->deadline);
        }
        if (!earliest) return Error();  // nothing of ours on this channel
      }
      if (*earliest == latest) {
        // The last deadline: the wait ends as any confirm wait does (a timeout ends the
        // connection, so a stuck broker is dialed afresh next time). A failure goes back to
        // the kept channel, which tries once more on a fresh connection when this one died.
        WHK_RETURN_IF_ERROR(
            Error::Wrap("Failed to publish message rabbitmq: ", channel.WaitForConfirms(latest)));
        SettleSentOn(channel.serial(), Error(), std::nullopt);
        return Error();
      }
      Result<bool> confirmed = channel.WaitForConfirmsUntil(*earliest);
      if (!confirmed.ok()) {
        return Error::Wrap("Failed to publish message rabbitmq: ", confirmed.error());
      }
      if (*confirmed) {
        SettleSentOn(channel.serial(), Error(), std::nullopt);
        return Error();
      }
      SettleSentOn(channel.serial(),
                   Error::Wrap("Failed to publish message rabbitmq: ", channel.NoConfirmError()),
                   *earliest);
    }
  }

  // Settles the calls sent on channel `serial` (those whose deadline is at most `due`, when
  // given) with `result`.
  void SettleSentOn(uint64_t serial, const Error& result, std::optional<Clock::time_point> due)
      EXCLUDES(mu_) {
    MutexLock lock(mu_);
    SettleWhere(
        [&](const Call& call) { return call.sent_on == serial && (!due || call.deadline <= *due); },
        [&] { return result; });
  }

  KeptChannel kept_;
  Mutex mu_;
  CondVar settled_;
  std::vector<Call*> calls_ GUARDED_BY(mu_);  // not yet settled, in arrival order
  bool channel_busy_ GUARDED_BY(mu_) = false;
  uint64_t rounds_ GUARDED_BY(mu_) = 0;
};

}  // namespace

std::unique_ptr<Publisher> MakePublisher(const RabbitMQSettings& settings, BrokerDialer dial,
                                         std::vector<std::string> ordered_queues) {
  if (settings.Publisher == PublisherMode::kShared) {
    return std::make_unique<SharedPublisher>(settings.QueueType, std::move(dial),
                                             std::move(ordered_queues));
  }
  return std::make_unique<PerJobPublisher>(settings.QueueType, std::move(dial));
}

}  // namespace whk
