// A Java Swing text field with the keyboard focus. At Enter it writes what it holds, and a line
// end, to the file named by its argument, and ends. Run from source: java entrada_java.java FILE
import java.awt.event.KeyAdapter;
import java.awt.event.KeyEvent;
import java.io.FileOutputStream;
import java.io.IOException;
import java.io.OutputStreamWriter;
import java.io.Writer;
import java.nio.charset.StandardCharsets;
import javax.swing.JFrame;
import javax.swing.JTextField;
import javax.swing.SwingUtilities;

public class EntradaJava {
  public static void main(String[] args) {
    SwingUtilities.invokeLater(() -> {
      JFrame ventana = new JFrame("Escriba");
      JTextField campo = new JTextField(60);
      // Enter with any modifier: under a locked AltGr level Swing's own Enter action does not run.
      campo.addKeyListener(new KeyAdapter() {
        @Override
        public void keyPressed(KeyEvent e) {
          if (e.getKeyCode() != KeyEvent.VK_ENTER) return;
          try (Writer w = new OutputStreamWriter(new FileOutputStream(args[0]), StandardCharsets.UTF_8)) {
            w.write(campo.getText() + "\n");
          } catch (IOException x) {
            System.exit(1);
          }
          System.exit(0);
        }
      });
      ventana.add(campo);
      ventana.pack();
      ventana.setDefaultCloseOperation(JFrame.EXIT_ON_CLOSE);
      ventana.setVisible(true);
      campo.requestFocusInWindow();
    });
  }
}
