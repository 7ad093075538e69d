#include "service/util/mq/mq.h"

#include <fmt/format.h>

namespace dms::mq {

std::string MQTTConfig::DNS() const { return fmt::format("tcp://{}:{}", Host, Port); }

std::string RabbitMQConfig::DNS() const {
  return fmt::format("amqp://{}:{}@{}:{}/{}", Username, Password, Host, Port, VHost);
}

}  // namespace dms::mq
