# 1,000 slow clients that reconnect whenever cut, and one good client (curl) asking 70
# times; prints how many of its requests were answered.
#   trakelle-sandbox --port 0 --ca-out ca.pem --ready-file port --app 1234567890:k &
#   ulimit -n 8192; python3 sandbox/bench/slow_clients.py $(cat port) ca.pem
import socket, subprocess, sys, threading, time
port, ca = int(sys.argv[1]), sys.argv[2]
stop = False
def slow():
    while not stop:
        try:
            s = socket.create_connection(("127.0.0.1", port), timeout=30)
            s.sendall(b"\x16")  # the first byte of a TLS handshake, then nothing more for a long time
            while not stop:
                s.settimeout(0.5)
                try:
                    if s.recv(1) == b"": break
                except socket.timeout:
                    pass
        except OSError:
            time.sleep(0.01)
threads = [threading.Thread(target=slow, daemon=True) for _ in range(1000)]
for t in threads: t.start()
time.sleep(3)
ok = 0
fails = []
for i in range(70):
    r = subprocess.run(["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "2", "--cacert", ca,
                        "--connect-to", "::127.0.0.1:%d" % port,
                        "https://launches.localhost/api/v1/ping"], capture_output=True, text=True)
    if r.stdout.strip() not in ("", "000"): ok += 1
    else: fails.append(r.returncode)
print("good client answered %d of 70" % ok, "curl exits", sorted(set(fails)))
stop = True
