// Command pion_phone plays the phone app on pion: it offers one peer connection with the
// "frames", "ctl" and "loxen" data channels and is driven by a test over its own standard
// input and output, one JSON object per line each way.
//
// Lines it writes:
//
//	{"offer": sdp}                              once, first
//	{"candidate": "candidate:..."}              each local candidate as it is gathered
//	{"candidates_done": true}                   gathering complete
//	{"answered": true}                          the answer was set as remote description
//	{"ice": state} / {"state": state}           ICE / peer connection state changes
//	{"pair": {"local": c, "remote": c}}         the selected pair when ICE connects,
//	                                            each "<type> <address> <port>"
//	{"open": label} / {"closed": label}         a channel opened / closed
//	{"message": label, "binary": b, "data": d}  every message received, d in base64
//	{"sent": label, "size": n}                  a send command went through
//	{"silent": b, "since_last_send": s}         reply to "silence"; s in seconds
//	{"reading": b}                              reply to "reading" (with -detach)
//	{"error": text}                             a command failed
//
// Lines it reads:
//
//	{"answer": sdp}
//	{"candidate": "candidate:..."}     held until the answer is set, then added
//	{"send": label, "binary": b, "data": base64}
//	{"silence": b}                     true: drop every packet both ways, closing nothing
//	{"reading": b}                     false: stop reading every channel, so pion's SCTP
//	                                   receive buffer (1 MiB) fills and its window closes;
//	                                   true: read again (with -detach only)
//	{"close_channel": label}           close one channel (its SCTP stream is reset)
//	{"close": true} or {"cmd": "quit"} close the connection and exit
//
// pion reads at most 65,535 bytes per message (its channels are not detached: a larger
// one fails the channel's read loop and closes the channel) and sends at most 65,536.
// With -detach, the channels are detached and each is read by a goroutine of ours with a
// 4 MiB buffer: larger messages arrive whole, and reading can be stopped. The bridge then
// needs -max-message-size to send them: it adds a=max-message-size to the offer's data
// section (pion writes none). With -digest, a message line carries "size", "head" (the
// first 64 bytes, base64) and "sha256" (hex) instead of "data", so that a test can take
// megabytes a second without decoding them, and "at": the wall-clock time (seconds since
// the epoch, as Python's time.time() reads it) at which the message was taken from the
// channel, so that a benchmark times its path on one clock without this program's output
// pipe in the way. With -ack, every message on "frames" is acknowledged at once on "ctl"
// with {"ack":N}, N counting from 0 the messages "frames" has received, as the phone app
// acknowledges frames.
//
// -read-buffer asks for a larger receive buffer on every ICE socket, so that a phone that
// is not scheduled for a while on a loaded machine loses fewer datagrams.
//
// It ends when its input ends. Build it in GOPATH mode against Debian's pion packages
// (see tests/peers/pion_driver.py).
package main

import (
	"bufio"
	"crypto/sha256"
	"encoding/base64"
	"encoding/hex"
	"encoding/json"
	"errors"
	"flag"
	"fmt"
	"io"
	"net"
	"os"
	"strings"
	"sync"
	"sync/atomic"
	"time"

	"github.com/pion/datachannel"
	"github.com/pion/ice/v2"
	"github.com/pion/transport/v2"
	"github.com/pion/transport/v2/stdnet"
	"github.com/pion/webrtc/v3"
)

var outMu sync.Mutex

// emit writes one line; the mutex keeps lines from the stack's goroutines whole.
func emit(v map[string]interface{}) {
	b, err := json.Marshal(v)
	if err != nil {
		panic(err)
	}
	outMu.Lock()
	defer outMu.Unlock()
	os.Stdout.Write(append(b, '\n'))
}

// gate lets the test make the phone go quiet without closing anything: while silent,
// every datagram of the ICE sockets is dropped in both directions, as if the phone had
// walked out of range. It also notes when the phone last put a packet on the wire,
// since the bridge's link watch counts from that moment.
type gate struct {
	silent   atomic.Bool
	lastSend atomic.Int64 // UnixNano
}

// gatedNet hands pion's ICE agent sockets wrapped by the gate. Host candidates are the
// only ones gathered here (no ICE servers, no mDNS, UDP only), and they all come from
// ListenUDP.
type gatedNet struct {
	*stdnet.Net
	g          *gate
	readBuffer int // SO_RCVBUF asked for each socket; 0 leaves the system's default
}

func (n *gatedNet) ListenUDP(network string, laddr *net.UDPAddr) (transport.UDPConn, error) {
	c, err := n.Net.ListenUDP(network, laddr)
	if err != nil {
		return nil, err
	}
	if n.readBuffer > 0 {
		if err := c.SetReadBuffer(n.readBuffer); err != nil {
			c.Close()
			return nil, err
		}
	}
	return &gatedConn{UDPConn: c, g: n.g}, nil
}

type gatedConn struct {
	transport.UDPConn
	g *gate
}

func (c *gatedConn) ReadFrom(p []byte) (int, net.Addr, error) {
	for {
		n, a, err := c.UDPConn.ReadFrom(p)
		if err != nil || !c.g.silent.Load() {
			return n, a, err
		}
	}
}

func (c *gatedConn) ReadFromUDP(p []byte) (int, *net.UDPAddr, error) {
	for {
		n, a, err := c.UDPConn.ReadFromUDP(p)
		if err != nil || !c.g.silent.Load() {
			return n, a, err
		}
	}
}

func (c *gatedConn) WriteTo(p []byte, a net.Addr) (int, error) {
	if c.g.silent.Load() {
		return len(p), nil
	}
	c.g.lastSend.Store(time.Now().UnixNano())
	return c.UDPConn.WriteTo(p, a)
}

func (c *gatedConn) WriteToUDP(p []byte, a *net.UDPAddr) (int, error) {
	if c.g.silent.Load() {
		return len(p), nil
	}
	c.g.lastSend.Store(time.Now().UnixNano())
	return c.UDPConn.WriteToUDP(p, a)
}

func main() {
	labels := flag.String("labels", "frames,ctl,loxen", "data channels to open, in order")
	family := flag.String("family", "", `"udp4" or "udp6" to gather one address family only`)
	giveUp := flag.Duration("give-up", 0, "how long ICE checks without a working pair before "+
		"it reports failed (0: pion's own 30 s)")
	detach := flag.Bool("detach", false, "detach the channels and read them ourselves, "+
		"with a 4 MiB buffer; reading can then be stopped")
	maxMessage := flag.Int("max-message-size", 0, "add a=max-message-size with this value "+
		"to the offer's data section (0: none, as pion writes it)")
	digest := flag.Bool("digest", false, "report received messages by size, head and "+
		"SHA-256 instead of their whole data")
	readBuffer := flag.Int("read-buffer", 0, "receive buffer (SO_RCVBUF) to ask for each "+
		"ICE socket (0: the system's default)")
	ack := flag.Bool("ack", false, `acknowledge each message on "frames" with {"ack":N} `+
		`on "ctl"`)
	stunURL := flag.String("stun", "", `a STUN server to learn server-reflexive candidates `+
		`from ("stun:host:port"; none by default)`)
	flag.Parse()
	types := []webrtc.NetworkType{webrtc.NetworkTypeUDP4, webrtc.NetworkTypeUDP6}
	switch *family {
	case "udp4":
		types = types[:1]
	case "udp6":
		types = types[1:]
	case "":
	default:
		fail("unknown family %q", *family)
	}

	g := &gate{}
	std, err := stdnet.NewNet()
	if err != nil {
		fail("net: %v", err)
	}
	se := webrtc.SettingEngine{}
	se.SetNet(&gatedNet{Net: std, g: g, readBuffer: *readBuffer})
	// Never multicast from the host, and gather plain UDP host candidates only.
	se.SetICEMulticastDNSMode(ice.MulticastDNSModeDisabled)
	se.SetNetworkTypes(types)
	if *detach {
		se.DetachDataChannels()
	}
	if *giveUp > 0 {
		// pion fails a connection that never worked once it has been checking for the
		// disconnected and failed timeouts together; the keep-alive stays at its 2 s.
		se.SetICETimeouts(*giveUp/2, *giveUp-*giveUp/2, 2*time.Second)
	}
	api := webrtc.NewAPI(webrtc.WithSettingEngine(se))

	servers := []webrtc.ICEServer{}
	if *stunURL != "" {
		servers = append(servers, webrtc.ICEServer{URLs: []string{*stunURL}})
	}
	pc, err := api.NewPeerConnection(webrtc.Configuration{ICEServers: servers})
	if err != nil {
		fail("peer connection: %v", err)
	}

	channels := map[string]*webrtc.DataChannel{}
	var acked atomic.Int64 // messages on "frames" so far; one reader goroutine adds
	report := func(label string, data []byte, isString bool) {
		at := time.Now()
		if *ack && label == "frames" {
			n := acked.Add(1) - 1
			if ctl := channels["ctl"]; ctl != nil {
				if err := ctl.SendText(fmt.Sprintf(`{"ack":%d}`, n)); err != nil {
					emit(map[string]interface{}{"error": fmt.Sprintf("ack %d: %v", n, err)})
				}
			}
		}
		if *digest {
			head := data
			if len(head) > 64 {
				head = head[:64]
			}
			sum := sha256.Sum256(data)
			emit(map[string]interface{}{"message": label, "binary": !isString,
				"size": len(data), "head": base64.StdEncoding.EncodeToString(head),
				"sha256": hex.EncodeToString(sum[:]),
				"at":     float64(at.UnixNano()) / 1e9})
			return
		}
		emit(map[string]interface{}{"message": label, "binary": !isString,
			"data": base64.StdEncoding.EncodeToString(data)})
	}
	reading := newValve()
	ordered := true
	for _, label := range strings.Split(*labels, ",") {
		label := label
		dc, err := pc.CreateDataChannel(label, &webrtc.DataChannelInit{Ordered: &ordered})
		if err != nil {
			fail("channel %s: %v", label, err)
		}
		channels[label] = dc
		if *detach {
			// A detached channel has no read loop of pion's, so no message or close
			// callbacks: our reader reports both.
			dc.OnOpen(func() {
				raw, err := dc.Detach()
				if err != nil {
					emit(map[string]interface{}{"error": fmt.Sprintf("detach %s: %v", label, err)})
					return
				}
				emit(map[string]interface{}{"open": label})
				go readDetached(label, raw, reading, report)
			})
			continue
		}
		dc.OnOpen(func() { emit(map[string]interface{}{"open": label}) })
		dc.OnClose(func() { emit(map[string]interface{}{"closed": label}) })
		dc.OnError(func(err error) {
			emit(map[string]interface{}{"error": fmt.Sprintf("channel %s: %v", label, err)})
		})
		dc.OnMessage(func(m webrtc.DataChannelMessage) { report(label, m.Data, m.IsString) })
	}

	// Candidates are written only after the offer, as a phone would hand them over.
	offered := make(chan struct{})
	pc.OnICECandidate(func(c *webrtc.ICECandidate) {
		<-offered
		if c == nil {
			emit(map[string]interface{}{"candidates_done": true})
			return
		}
		emit(map[string]interface{}{"candidate": c.ToJSON().Candidate})
	})
	pc.OnICEConnectionStateChange(func(s webrtc.ICEConnectionState) {
		emit(map[string]interface{}{"ice": s.String()})
		if s != webrtc.ICEConnectionStateConnected {
			return
		}
		pair, err := pc.SCTP().Transport().ICETransport().GetSelectedCandidatePair()
		if err != nil || pair == nil {
			emit(map[string]interface{}{"error": fmt.Sprintf("no selected pair: %v", err)})
			return
		}
		emit(map[string]interface{}{"pair": map[string]string{
			"local": describe(pair.Local), "remote": describe(pair.Remote)}})
	})
	pc.OnConnectionStateChange(func(s webrtc.PeerConnectionState) {
		emit(map[string]interface{}{"state": s.String()})
	})

	offer, err := pc.CreateOffer(nil)
	if err != nil {
		fail("offer: %v", err)
	}
	if err = pc.SetLocalDescription(offer); err != nil {
		fail("local description: %v", err)
	}
	sdp := offer.SDP
	if *maxMessage > 0 {
		// Only the text the bridge gets changes: pion's own description stays as it
		// wrote it, and a detached reader takes any size anyway.
		sdp = withMaxMessageSize(sdp, *maxMessage)
	}
	emit(map[string]interface{}{"offer": sdp})
	close(offered)

	var held []string // the bridge's candidates that came before its answer
	in := bufio.NewScanner(os.Stdin)
	in.Buffer(make([]byte, 1<<16), 1<<22)
	for in.Scan() {
		var cmd struct {
			Answer    *string `json:"answer"`
			Candidate *string `json:"candidate"`
			Send      *string `json:"send"`
			Binary    bool    `json:"binary"`
			Data      string  `json:"data"`
			Silence   *bool   `json:"silence"`
			Reading   *bool   `json:"reading"`
			CloseDC   *string `json:"close_channel"`
			Close     bool    `json:"close"`
			Cmd       string  `json:"cmd"`
		}
		if err := json.Unmarshal(in.Bytes(), &cmd); err != nil {
			emit(map[string]interface{}{"error": fmt.Sprintf("bad line: %v", err)})
			continue
		}
		switch {
		case cmd.Answer != nil:
			err := pc.SetRemoteDescription(webrtc.SessionDescription{
				Type: webrtc.SDPTypeAnswer, SDP: *cmd.Answer})
			if err != nil {
				emit(map[string]interface{}{"error": fmt.Sprintf("answer: %v", err)})
				continue
			}
			emit(map[string]interface{}{"answered": true})
			for _, c := range held {
				addCandidate(pc, c)
			}
			held = nil
		case cmd.Candidate != nil:
			if pc.RemoteDescription() == nil {
				held = append(held, *cmd.Candidate)
			} else {
				addCandidate(pc, *cmd.Candidate)
			}
		case cmd.Send != nil:
			dc := channels[*cmd.Send]
			data, err := base64.StdEncoding.DecodeString(cmd.Data)
			if err == nil && dc == nil {
				err = fmt.Errorf("no channel")
			}
			if err == nil {
				if cmd.Binary {
					err = dc.Send(data)
				} else {
					err = dc.SendText(string(data))
				}
			}
			if err != nil {
				emit(map[string]interface{}{"error": fmt.Sprintf("send %s: %v", *cmd.Send, err)})
				continue
			}
			emit(map[string]interface{}{"sent": *cmd.Send, "size": len(data)})
		case cmd.Silence != nil:
			g.silent.Store(*cmd.Silence)
			ago := time.Since(time.Unix(0, g.lastSend.Load())).Seconds()
			emit(map[string]interface{}{"silent": *cmd.Silence, "since_last_send": ago})
		case cmd.Reading != nil:
			if !*detach {
				emit(map[string]interface{}{"error": "reading can be stopped only with -detach"})
				continue
			}
			reading.set(*cmd.Reading)
			emit(map[string]interface{}{"reading": *cmd.Reading})
		case cmd.CloseDC != nil:
			dc := channels[*cmd.CloseDC]
			if dc == nil {
				emit(map[string]interface{}{"error": "no channel " + *cmd.CloseDC})
				continue
			}
			if err := dc.Close(); err != nil {
				emit(map[string]interface{}{"error": fmt.Sprintf("close %s: %v", *cmd.CloseDC, err)})
			}
		case cmd.Close || cmd.Cmd == "quit":
			pc.Close()
			return
		default:
			emit(map[string]interface{}{"error": "unknown command: " + in.Text()})
		}
	}
	pc.Close()
}

// valve holds the detached readers while reading is stopped.
type valve struct {
	mu   sync.Mutex
	cond *sync.Cond
	shut bool
}

func newValve() *valve {
	v := &valve{}
	v.cond = sync.NewCond(&v.mu)
	return v
}

func (v *valve) set(open bool) {
	v.mu.Lock()
	v.shut = !open
	v.mu.Unlock()
	v.cond.Broadcast()
}

func (v *valve) waitOpen() {
	v.mu.Lock()
	for v.shut {
		v.cond.Wait()
	}
	v.mu.Unlock()
}

// readDetached reads one detached channel until it ends. Once reading is stopped it takes
// no further message (a read already waiting may still complete one), so what the bridge
// sends stays in pion's SCTP receive buffer until that is full and its window is zero.
func readDetached(label string, raw datachannel.ReadWriteCloser, v *valve,
	report func(string, []byte, bool)) {
	buf := make([]byte, 4<<20)
	for {
		v.waitOpen()
		n, isString, err := raw.ReadDataChannel(buf)
		if err != nil {
			if !errors.Is(err, io.EOF) {
				emit(map[string]interface{}{"error": fmt.Sprintf("channel %s: %v", label, err)})
			}
			emit(map[string]interface{}{"closed": label})
			return
		}
		report(label, buf[:n], isString)
	}
}

// withMaxMessageSize adds a=max-message-size to the application section of `sdp`.
func withMaxMessageSize(sdp string, size int) string {
	lines := strings.SplitAfter(sdp, "\r\n")
	var out strings.Builder
	inData := false
	for _, l := range lines {
		if strings.HasPrefix(l, "m=") {
			inData = strings.HasPrefix(l, "m=application ")
		}
		out.WriteString(l)
		if inData && strings.HasPrefix(l, "a=sctp-port:") {
			fmt.Fprintf(&out, "a=max-message-size:%d\r\n", size)
		}
	}
	return out.String()
}

func addCandidate(pc *webrtc.PeerConnection, c string) {
	if err := pc.AddICECandidate(webrtc.ICECandidateInit{Candidate: c}); err != nil {
		emit(map[string]interface{}{"error": fmt.Sprintf("candidate %q: %v", c, err)})
	}
}

func describe(c *webrtc.ICECandidate) string {
	return fmt.Sprintf("%s %s %d", c.Typ, c.Address, c.Port)
}

func fail(format string, args ...interface{}) {
	fmt.Fprintf(os.Stderr, "pion_phone: "+format+"\n", args...)
	os.Exit(1)
}
