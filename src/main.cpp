#include "ProxyApplication.h"

int main() { return quorvia::runProxyApplication(); }
