// zorv-fakecloud: the loopback stand-in for Zorv Cloud, with a coturn on 127.0.0.1 for the direct
// links' STUN and TURN, as a process of its own, so that tests of several running programs can
// share one account. Test builds only.
//
//   zorv-fakecloud
//
// Prints "relay <relay address>" and "stun <STUN server>" ("stun " alone when coturn isn't
// installed), then answers one command per line of standard input with one line:
//   mailbox EMAIL        -> "code <the last sign-in code sent to EMAIL>"
//   connections ID       -> "connections <how many relay connections of the device are open>"
//   phone EMAIL NAME     -> "phone <id>": a phone listed on the account
// The end of standard input ends the program.
#include <iostream>
#include <memory>
#include <sstream>
#include <string>

#include "fakecloud/fakecloud.hpp"
#include "relay/identity.hpp"
#include "turn/turn.hpp"

namespace {

using namespace zorv;

std::string Answer(fakecloud::Cloud& cloud, const std::string& command) {
  std::istringstream in(command);
  std::string verb, arg;
  in >> verb >> arg;
  if (verb == "mailbox") return "code " + cloud.Mailbox(arg);
  if (verb == "connections") return "connections " + std::to_string(cloud.Connections(arg));
  if (verb == "phone") {
    std::string name;
    std::getline(in >> std::ws, name);
    auto phone = relay::NewIdentity();
    if (!phone) return "failed " + phone.error().Message();
    cloud.AddDevice(arg,
                    {.id = phone->ID(), .name = name, .kind = "phone", .box = phone->BoxKey()});
    return "phone " + phone->ID();
  }
  return "failed unknown command " + verb;
}

}  // namespace

int main() {
  fakecloud::Cloud cloud;
  std::unique_ptr<testturn::Server> turn;
  if (testturn::Server::Installed()) {
    turn = std::make_unique<testturn::Server>();
    cloud.SetTurn(turn->URL(), turn->Secret());
  }
  std::cout << "relay " << cloud.RelayURL() << std::endl;
  std::cout << "stun " << (turn ? "stun:127.0.0.1:" + std::to_string(turn->Port()) : "")
            << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) std::cout << Answer(cloud, line) << std::endl;
  return 0;
}
