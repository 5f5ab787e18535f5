/* Lists this machine's interfaces as the agent does (getifaddrs, over netlink) and
 * prints how many entries it got: scripts/cross/test.sh runs it under a target's
 * emulator to learn whether that emulator can answer the agent's address listing. */
#include <ifaddrs.h>
#include <stdio.h>

int main(void) {
  struct ifaddrs *head;
  if (getifaddrs(&head) != 0) return 1;
  int n = 0;
  for (struct ifaddrs *i = head; i; i = i->ifa_next) n++;
  freeifaddrs(head);
  printf("%d interface entries\n", n);
  return 0;
}
