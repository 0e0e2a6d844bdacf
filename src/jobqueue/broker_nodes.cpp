#include "jobqueue/broker_nodes.h"

#include <string>
#include <utility>

namespace whk {

std::vector<BrokerAddress> BrokerAddresses(const RabbitMQSettings& settings) {
  if (settings.Nodes.empty()) {
    return {BrokerAddress::Build(settings.User, settings.Pass, settings.URL)};
  }
  const size_t slash = settings.URL.find('/');
  const std::string path = slash == std::string::npos ? "" : settings.URL.substr(slash);
  std::vector<BrokerAddress> addresses;
  for (const std::string& node : settings.Nodes) {
    addresses.push_back(BrokerAddress::Build(settings.User, settings.Pass, node + path));
  }
  return addresses;
}

Result<std::unique_ptr<BrokerConnection>> DialFirst(const std::vector<BrokerAddress>& addresses,
                                                    const DialSettings& settings) {
  std::string failures;
  Error last = Error::New("no broker address");
  for (const BrokerAddress& address : addresses) {
    Result<std::unique_ptr<BrokerConnection>> dialed = DialBroker(address, settings);
    if (dialed.ok()) return dialed;
    last = dialed.error();
    if (!failures.empty()) failures += "; ";
    failures += last.text();
  }
  if (addresses.size() == 1) return last;
  return Error::New(std::move(failures));
}

BrokerDialer NodesDialer(const RabbitMQSettings& settings, const DialSettings& dial) {
  return [addresses = BrokerAddresses(settings), dial] { return DialFirst(addresses, dial); };
}

}  // namespace whk
