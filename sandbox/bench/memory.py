# The sandbox's resident memory after 3,000 requests of 300 KB, then after 20 concurrent
# 15 MB bodies for 10 rounds, each read once the sandbox is idle again.
#   trakelle-sandbox --port 0 --ca-out ca.pem --ready-file port --app 1234567890:k [--db FILE] &
#   python3 sandbox/bench/memory.py $(cat port) ca.pem $!
import http.client, os, ssl, sys, threading, time
port, ca, pid = int(sys.argv[1]), sys.argv[2], sys.argv[3]
def rss():
    for line in open("/proc/%s/status" % pid):
        if line.startswith("VmRSS"): return line.split()[1] + " kB"
ctx = ssl.create_default_context(cafile=ca)
class Conn(http.client.HTTPSConnection):
    def connect(self):
        import socket
        sock = socket.create_connection(("127.0.0.1", port))
        self.sock = ctx.wrap_socket(sock, server_hostname="launches.localhost")
def post(c, body):
    c.request("POST", "/api/v6.14/iosevent?app_id=1234567890", body=body,
              headers={"Host": "launches.localhost", "Content-Type": "application/octet-stream"})
    c.getresponse().read()
print("start", rss())
c = Conn("launches.localhost", port)
body = os.urandom(300 * 1024)
for i in range(3000): post(c, body)
time.sleep(2); print("after 3000 x 300 KB", rss())
big = os.urandom(15 * 1024 * 1024)
for round in range(10):
    ts = [threading.Thread(target=lambda: post(Conn("launches.localhost", port), big)) for _ in range(20)]
    for t in ts: t.start()
    for t in ts: t.join()
time.sleep(2); print("after 20 x 15 MB x 10", rss())
