// A grpc++ server of the same schema, for comparison: every method answers UNIMPLEMENTED, as an
// unknown method does on both servers.
#include <grpcpp/grpcpp.h>

#include <cstdio>
#include <string>

#include "driver.grpc.pb.h"

int main(int argc, char** argv) {
  std::string address = argc > 1 ? argv[1] : "127.0.0.1:3815";
  driver::DriverGrpc::Service service;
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
