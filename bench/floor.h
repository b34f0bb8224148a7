/* The floor client: plain C, write plus poll/read up to the prompt. */
#ifndef OPM_BENCH_FLOOR_H
#define OPM_BENCH_FLOOR_H

#ifdef __cplusplus
extern "C" {
#endif

/* Opens the port raw at 57600 baud, or connects to rfc2217://HOST:PORT or
 * socket://HOST:PORT (no telnet negotiation: the line as the server has
 * it); -1 on failure. */
int floor_open(const char* path);
void floor_close(int fd);

/* One "rdpwr" exchange: the reading converted as getPower converts it, or
 * 100.0 when the exchange failed. */
double floor_get_power(int fd);

#ifdef __cplusplus
}
#endif

#endif
