// A grpc++ server of the same schema, for comparison: readMsg answers as ours does for a path no
// device has (the lookup's error text in the response); every other method is UNIMPLEMENTED.
#include <grpcpp/grpcpp.h>

#include <cstdio>
#include <string>

#include "driver.grpc.pb.h"

namespace {

class LookupOnly : public driver::DriverGrpc::Service {
  grpc::Status readMsg(grpc::ServerContext*, const driver::ReadMsg*,
                       driver::ResRead* response) override {
    response->set_err("cant find path ");
    return grpc::Status::OK;
  }
};

}  // namespace

int main(int argc, char** argv) {
  std::string address = argc > 1 ? argv[1] : "127.0.0.1:3815";
  LookupOnly service;
  grpc::ServerBuilder builder;
  builder.AddListeningPort(address, grpc::InsecureServerCredentials());
  builder.RegisterService(&service);
  auto server = builder.BuildAndStart();
  if (!server) {
    std::fprintf(stderr, "cannot listen on %s\n", address.c_str());
    return 1;
  }
  std::printf("grpc++ listening on %s\n", address.c_str());
  std::fflush(stdout);
  server->Wait();
}
