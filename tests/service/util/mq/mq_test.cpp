/*
 * Checks that the broker settings build their address strings by plain insertion of the fields,
 * and that the JSON field tables list the expected keys in a fixed order.
 */
#include "service/util/mq/mq.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace dms::mq {
namespace {

TEST(MQ, Addresses) {
  MQTTConfig mqtt;
  mqtt.Host = "h";
  mqtt.Port = 1883;
  EXPECT_EQ(mqtt.DNS(), "tcp://h:1883");
  // A default configuration still gives an address, with an empty host and port 0, and reports no
  // error.
  EXPECT_EQ(MQTTConfig{}.DNS(), "tcp://:0");

  RabbitMQConfig rabbit;
  rabbit.Host = "broker";
  rabbit.Port = 5672;
  rabbit.Username = "guest";
  rabbit.Password = "p@ss:/w";  // inserted unchanged
  rabbit.VHost = "v/h";
  EXPECT_EQ(rabbit.DNS(), "amqp://guest:p@ss:/w@broker:5672/v/h");
}

TEST(MQ, FieldTablesUseTheFieldNamesAsKeys) {
  std::vector<std::string> keys;
  // Keys are collected in a vector, so order and repeats count: Host, Port, Username and Password
  // occur once for MQTT and again for RabbitMQ. Adding, renaming or moving a field in a table
  // means changing the list below.
  json::ForEachField<Config>([&](const auto& d) { keys.emplace_back(d.key); });
  json::ForEachField<MQTTConfig>([&](const auto& d) { keys.emplace_back(d.key); });
  json::ForEachField<RabbitMQConfig>([&](const auto& d) { keys.emplace_back(d.key); });
  EXPECT_EQ(keys, (std::vector<std::string>{"MQType", "MQTT", "RabbitMQ", "Host", "Port", "Username", "Password",
                                            "KeepAlive", "ConnectTimeout", "ProtocolVersion", "Order", "ClientIdPrefix",
                                            "Host", "Port", "Username", "Password", "VHost", "Exchange", "Queue"}));
}

}  // namespace
}  // namespace dms::mq
