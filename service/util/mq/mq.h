// Message-broker settings (section `MQ`) and the broker addresses built from them.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>

#include "service/json/record.h"

namespace dms::mq {

struct MQTTConfig {
  // Declared defaults of the section; nothing applies them.
  static constexpr uint64_t kDefaultKeepAlive = 60;
  static constexpr uint64_t kDefaultConnectTimeout = 20;
  static constexpr uint64_t kDefaultProtocolVersion = 4;

  std::string Host;
  int64_t Port = 0;
  std::string Username;
  std::string Password;
  uint64_t KeepAlive = 0;
  uint64_t ConnectTimeout = 0;
  uint64_t ProtocolVersion = 0;
  bool Order = false;
  std::string ClientIdPrefix;

  // "tcp://host:port".
  std::string DNS() const;

  static constexpr auto Fields() {
    return std::make_tuple(json::Field("Host", "Host", &MQTTConfig::Host),
                           json::Field("Port", "Port", &MQTTConfig::Port),
                           json::Field("Username", "Username", &MQTTConfig::Username),
                           json::Field("Password", "Password", &MQTTConfig::Password),
                           json::Field("KeepAlive", "KeepAlive", &MQTTConfig::KeepAlive),
                           json::Field("ConnectTimeout", "ConnectTimeout", &MQTTConfig::ConnectTimeout),
                           json::Field("ProtocolVersion", "ProtocolVersion", &MQTTConfig::ProtocolVersion),
                           json::Field("Order", "Order", &MQTTConfig::Order),
                           json::Field("ClientIdPrefix", "ClientIdPrefix", &MQTTConfig::ClientIdPrefix));
  }
};

struct RabbitMQConfig {
  std::string Host;
  int64_t Port = 0;
  std::string Username;
  std::string Password;
  std::string VHost;
  std::string Exchange;
  std::string Queue;

  // "amqp://user:password@host:port/vhost", every part inserted as it is (no escaping). The result holds the
  // password: never log it.
  std::string DNS() const;

  static constexpr auto Fields() {
    return std::make_tuple(json::Field("Host", "Host", &RabbitMQConfig::Host),
                           json::Field("Port", "Port", &RabbitMQConfig::Port),
                           json::Field("Username", "Username", &RabbitMQConfig::Username),
                           json::Field("Password", "Password", &RabbitMQConfig::Password),
                           json::Field("VHost", "VHost", &RabbitMQConfig::VHost),
                           json::Field("Exchange", "Exchange", &RabbitMQConfig::Exchange),
                           json::Field("Queue", "Queue", &RabbitMQConfig::Queue));
  }
};

// The `MQ` section. Nothing in this service connects to a broker.
struct Config {
  std::string MQType;
  MQTTConfig MQTT;
  RabbitMQConfig RabbitMQ;

  static constexpr auto Fields() {
    return std::make_tuple(json::Field("MQType", "MQType", &Config::MQType), json::Field("MQTT", "MQTT", &Config::MQTT),
                           json::Field("RabbitMQ", "RabbitMQ", &Config::RabbitMQ));
  }
};

}  // namespace dms::mq
