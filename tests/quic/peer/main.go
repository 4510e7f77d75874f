// A QUIC peer for the endpoint tests, on quic-go.
//
// Server mode listens on -addr (port 0 picks one) and prints "listening <port>". Each stream
// echoes its lines, except commands:
//   !fin           finish our sending side
//   !abort         reset our sending side and stop reading, code 7
//   !stopsending   stop reading, code 9
//   !close         close the connection, code 5
//   !dgram <n>     send n datagrams "dgram-<i>"
// Client mode dials -addr, prints "connected <common name>", sends -dgrams datagrams
// "go-dgram-<i>", writes "hello from go" on a stream, prints "echo <line>" and exits 0 (1 on
// error, with "error <text>").
package main

import (
	"bufio"
	"context"
	"crypto/ed25519"
	"crypto/rand"
	"crypto/tls"
	"crypto/x509"
	"crypto/x509/pkix"
	"flag"
	"fmt"
	"math/big"
	"net"
	"os"
	"strconv"
	"strings"
	"time"

	quic "github.com/lucas-clemente/quic-go"
)

var (
	mode      = flag.String("mode", "server", "server or client")
	addr      = flag.String("addr", "127.0.0.1:0", "address to listen on or dial")
	alpn      = flag.String("alpn", "ks2quic", "application protocol")
	idleMs    = flag.Int("idle", 0, "idle time-out in ms (0: library default)")
	keepAlive = flag.Int("keepalive", 0, "keep-alive period in ms (0: none)")
	dgrams    = flag.Int("dgrams", 0, "client: datagrams to send after the handshake")
)

func say(format string, args ...interface{}) {
	fmt.Printf(format+"\n", args...)
}

func config() *quic.Config {
	c := &quic.Config{EnableDatagrams: true, HandshakeIdleTimeout: 5 * time.Second}
	if *idleMs > 0 {
		c.MaxIdleTimeout = time.Duration(*idleMs) * time.Millisecond
	}
	if *keepAlive > 0 {
		c.KeepAlivePeriod = time.Duration(*keepAlive) * time.Millisecond
	}
	return c
}

func certificate() tls.Certificate {
	pub, priv, _ := ed25519.GenerateKey(rand.Reader)
	tmpl := &x509.Certificate{
		SerialNumber: big.NewInt(1),
		Subject:      pkix.Name{CommonName: "node go"},
		NotBefore:    time.Now().Add(-time.Hour),
		NotAfter:     time.Now().Add(time.Hour),
	}
	der, err := x509.CreateCertificate(rand.Reader, tmpl, tmpl, pub, priv)
	if err != nil {
		panic(err)
	}
	return tls.Certificate{Certificate: [][]byte{der}, PrivateKey: priv}
}

func serveStream(conn quic.Connection, s quic.Stream) {
	r := bufio.NewReader(s)
	for {
		line, err := r.ReadString('\n')
		if err != nil {
			say("stream ended %v", err)
			return
		}
		cmd := strings.TrimSpace(line)
		switch {
		case cmd == "!fin":
			s.Close()
		case cmd == "!abort":
			s.CancelWrite(7)
			s.CancelRead(7)
			return
		case cmd == "!stopsending":
			s.CancelRead(9)
			return
		case cmd == "!close":
			conn.CloseWithError(5, "bye")
			return
		case strings.HasPrefix(cmd, "!dgram "):
			n, _ := strconv.Atoi(strings.TrimPrefix(cmd, "!dgram "))
			for i := 0; i < n; i++ {
				if err := conn.SendMessage([]byte(fmt.Sprintf("dgram-%d", i))); err != nil {
					say("datagram error %v", err)
				}
			}
		default:
			s.Write([]byte(line))
		}
	}
}

func serve() {
	tc := &tls.Config{Certificates: []tls.Certificate{certificate()}, NextProtos: []string{*alpn}}
	ln, err := quic.ListenAddr(*addr, tc, config())
	if err != nil {
		say("error %v", err)
		os.Exit(1)
	}
	say("listening %d", ln.Addr().(*net.UDPAddr).Port)
	for {
		conn, err := ln.Accept(context.Background())
		if err != nil {
			return
		}
		say("accepted")
		go func() {
			for {
				msg, err := conn.ReceiveMessage()
				if err != nil {
					return
				}
				say("datagram %s", msg)
			}
		}()
		go func() {
			for {
				s, err := conn.AcceptStream(context.Background())
				if err != nil {
					say("connection ended %v", err)
					return
				}
				go serveStream(conn, s)
			}
		}()
	}
}

func dial() {
	tc := &tls.Config{InsecureSkipVerify: true, NextProtos: []string{*alpn}}
	ctx, cancel := context.WithTimeout(context.Background(), 10*time.Second)
	defer cancel()
	conn, err := quic.DialAddrContext(ctx, *addr, tc, config())
	if err != nil {
		say("error %v", err)
		os.Exit(1)
	}
	name := ""
	if certs := conn.ConnectionState().TLS.PeerCertificates; len(certs) > 0 {
		name = certs[0].Subject.CommonName
	}
	say("connected %s", name)
	for i := 0; i < *dgrams; i++ {
		if err := conn.SendMessage([]byte(fmt.Sprintf("go-dgram-%d", i))); err != nil {
			say("error %v", err)
			os.Exit(1)
		}
	}
	s, err := conn.OpenStreamSync(ctx)
	if err != nil {
		say("error %v", err)
		os.Exit(1)
	}
	s.Write([]byte("hello from go\n"))
	line, err := bufio.NewReader(s).ReadString('\n')
	if err != nil {
		say("error %v", err)
		os.Exit(1)
	}
	say("echo %s", strings.TrimSpace(line))
	conn.CloseWithError(0, "")
}

func main() {
	flag.Parse()
	if *mode == "client" {
		dial()
	} else {
		serve()
	}
}
