// A relay for the connection benchmark built on Go's SSH library, written the
// way a newcomer to remote forwarding would write one: password login for one
// user, "tcpip-forward" answered with the bound port, and each connection
// accepted on a forwarded port opened to the client as a "forwarded-tcpip"
// channel and joined to it with two io.Copy calls. It lets the bench compare
// clients against a second server whose packet sizes, window updates and
// timing differ from OpenSSH's.
//
//	go_relay -host-key FILE [-cipher NAME] [-user NAME] [-password TEXT]
//
// Listens on 127.0.0.1 on a free port and prints {"port":N} once listening.
// Forwarded ports are opened on loopback addresses only.
package main

import (
	"crypto/subtle"
	"errors"
	"flag"
	"fmt"
	"io"
	"log"
	"net"
	"os"
	"strconv"
	"sync"

	"golang.org/x/crypto/ssh"
)

// The payload of a "tcpip-forward" or "cancel-tcpip-forward" request.
type forwardRequest struct {
	Addr string
	Port uint32
}

// The open payload of a "forwarded-tcpip" channel.
type forwardedChannel struct {
	Addr       string
	Port       uint32
	OriginAddr string
	OriginPort uint32
}

func main() {
	hostKey := flag.String("host-key", "", "OpenSSH private key file of the relay's host key")
	cipher := flag.String("cipher", "aes128-gcm@openssh.com", "the one cipher offered")
	user := flag.String("user", "token", "the one user let in")
	password := flag.String("password", "secret", "that user's password")
	flag.Parse()
	log.SetFlags(0)
	log.SetPrefix("go_relay: ")

	pem, err := os.ReadFile(*hostKey)
	if err != nil {
		log.Fatal(err)
	}
	signer, err := ssh.ParsePrivateKey(pem)
	if err != nil {
		log.Fatalf("%s: %v", *hostKey, err)
	}
	config := &ssh.ServerConfig{
		Config: ssh.Config{Ciphers: []string{*cipher}},
		PasswordCallback: func(meta ssh.ConnMetadata, given []byte) (*ssh.Permissions, error) {
			if meta.User() == *user && subtle.ConstantTimeCompare(given, []byte(*password)) == 1 {
				return nil, nil
			}
			return nil, errors.New("wrong user or password")
		},
	}
	config.AddHostKey(signer)

	listener, err := net.Listen("tcp", "127.0.0.1:0")
	if err != nil {
		log.Fatal(err)
	}
	fmt.Printf("{\"port\":%d}\n", listener.Addr().(*net.TCPAddr).Port)
	for {
		conn, err := listener.Accept()
		if err != nil {
			log.Fatal(err)
		}
		go serve(conn, config)
	}
}

// serve runs one client's connection until it ends; its forwarded ports close with it.
func serve(tcp net.Conn, config *ssh.ServerConfig) {
	conn, channels, requests, err := ssh.NewServerConn(tcp, config)
	if err != nil {
		tcp.Close()
		return
	}
	defer conn.Close()
	go func() {
		for open := range channels {
			open.Reject(ssh.Prohibited, "only remote forwarding is served")
		}
	}()

	var mu sync.Mutex
	forwards := map[string]net.Listener{}
	defer func() {
		mu.Lock()
		defer mu.Unlock()
		for _, l := range forwards {
			l.Close()
		}
	}()
	for req := range requests {
		switch req.Type {
		case "tcpip-forward":
			reply, ok := listen(conn, req.Payload, &mu, forwards)
			req.Reply(ok, reply)
		case "cancel-tcpip-forward":
			var r forwardRequest
			ok := ssh.Unmarshal(req.Payload, &r) == nil
			key := net.JoinHostPort(r.Addr, strconv.Itoa(int(r.Port)))
			mu.Lock()
			l, found := forwards[key]
			delete(forwards, key)
			mu.Unlock()
			if found {
				l.Close()
			}
			req.Reply(ok && found, nil)
		default:
			if req.WantReply {
				req.Reply(false, nil)
			}
		}
	}
}

// listen opens the forwarded port a "tcpip-forward" request asks for and
// returns the reply: the bound port when the client asked for port 0.
func listen(conn *ssh.ServerConn, payload []byte, mu *sync.Mutex, forwards map[string]net.Listener) ([]byte, bool) {
	var r forwardRequest
	if ssh.Unmarshal(payload, &r) != nil {
		return nil, false
	}
	if ip := net.ParseIP(r.Addr); ip == nil || !ip.IsLoopback() {
		return nil, false
	}
	l, err := net.Listen("tcp", net.JoinHostPort(r.Addr, strconv.Itoa(int(r.Port))))
	if err != nil {
		return nil, false
	}
	port := uint32(l.Addr().(*net.TCPAddr).Port)
	mu.Lock()
	forwards[net.JoinHostPort(r.Addr, strconv.Itoa(int(port)))] = l
	mu.Unlock()
	go accept(conn, l, r.Addr, port)
	if r.Port != 0 {
		return nil, true
	}
	return ssh.Marshal(struct{ Port uint32 }{port}), true
}

// accept opens a channel to the client for every connection to a forwarded port.
func accept(conn *ssh.ServerConn, l net.Listener, addr string, port uint32) {
	for {
		tcp, err := l.Accept()
		if err != nil {
			return
		}
		go func() {
			origin := tcp.RemoteAddr().(*net.TCPAddr)
			ch, requests, err := conn.OpenChannel("forwarded-tcpip", ssh.Marshal(&forwardedChannel{
				Addr: addr, Port: port, OriginAddr: origin.IP.String(), OriginPort: uint32(origin.Port),
			}))
			if err != nil {
				tcp.Close()
				return
			}
			go ssh.DiscardRequests(requests)
			join(tcp.(*net.TCPConn), ch)
		}()
	}
}

// join copies both ways, passing each side's end of data on as the other's
// end of writing, and closes both once both ways are done.
func join(tcp *net.TCPConn, ch ssh.Channel) {
	var both sync.WaitGroup
	both.Add(2)
	go func() {
		defer both.Done()
		io.Copy(ch, tcp)
		ch.CloseWrite()
	}()
	go func() {
		defer both.Done()
		io.Copy(tcp, ch)
		tcp.CloseWrite()
	}()
	both.Wait()
	ch.Close()
	tcp.Close()
}
